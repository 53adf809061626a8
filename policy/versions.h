#pragma once

// What a VERIDANE load's version checks are given and what they find, apart
// from the checks themselves so that the load's callers see only these.

#include <functional>
#include <string>

namespace policy {

struct VersionOutcome;

// Where a load's version checks hand what they have found so far, each time
// it changes, so that a notice can be read while the load goes on. Called on
// the loading thread.
using VersionSink = std::function<void(const VersionOutcome& so_far)>;

// What the checks compare, as the configuration holds it when the load starts.
struct VersionInputs {
  std::string ProfileVersion;  // the gateway's side of the profile check
  std::string PolicyVersion;   // the gateway's side of the policy check
  std::string MtVersion;       // the gateway's side of the API check
  std::string GwApiVer;        // the management's side of the API check
  std::string VexalTakeNum;    // named by the compatibility notice
  // The load installs a policy (a state directory outside "state/local"),
  // where a newer gateway needs no upgrade code.
  bool InPolicyInst = false;
  // Empty: the findings are only answered at the end of the load.
  VersionSink sink{};
};

// What the checks found, for the configuration's LastReloadMsg and
// LastReloadVerFail.
struct VersionOutcome {
  std::string notice;            // the last message a check wrote; empty: none
  bool version_failure = false;  // a check found incompatible major versions
};

}  // namespace policy
