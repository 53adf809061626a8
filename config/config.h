#pragma once

// The process-wide configuration: the configuration file's content, the
// gateway facts that start-up gathers, and the state of the reload in
// progress; and the process logger.
//
// Threading: start-up installs the configuration and calls the setters
// before any other thread runs; after that only the reload fields change
// (SetLastReloadMsg, SetLastReloadVerFail, SetInPolicyInst). Each of those is
// replaced as a whole, so a reader sees the old or the new value, never a
// mixture. All getters may be called from any thread and take no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/gateway.h"
#include "utils/logger.h"
#include "utils/result.h"

namespace config {

// A global-policy set file and its key-map file.
struct FwSetFile {
  std::string FwSetFilePath;
  std::string MapFilePath;
  bool operator==(const FwSetFile&) const = default;
};

// The configuration file's content; its JSON keys are the field names.
struct ConfigJSON {
  int32_t Port = 0;
  std::string IPAddress;
  std::string LogFilePath;  // relative to $GWDIR/log/
  std::string PolicyVersion;
  std::string ProfileVersion;
  std::string DravoDiagServiceUrl;
  std::string MtVersion;
  std::vector<FwSetFile> GlobalPolicy;
  // The key that signs the diagnostics report's identifier list; optional.
  std::string ReportSigningKey;
  bool operator==(const ConfigJSON&) const = default;
};

class Configuration {
 public:
  ConfigJSON ConfigFile;
  std::string LastReloadMsg;
  bool LastReloadVerFail = false;
  bool InPolicyInst = false;
  std::string GwVersion;
  std::string GwApiVer;
  std::string VexalTakeNum;
  // None after a failed read of the installed bundles.
  std::optional<utils::ZmUpdatePackages> ZmUpdatePackages;

 private:
  // Reached only through their accessors.
  friend void SetIsGlobalPolicyEnabled(bool);
  friend void SetIsTraditionalPolicyEnabled(bool);
  friend void SetIsTpCollectorEnabled(bool);
  friend bool GetIsGlobalPolicyEnabled();
  friend bool GetIsTraditionalPolicyEnabled();
  friend bool GetIsTpCollectorEnabled();

  bool isGlobalPolicyEnabled = false;
  bool isTraditionalPolicyEnabled = false;
  bool isTpCollectorEnabled = false;
};

// Reads the configuration file at path. When it cannot be opened: no object
// and the open error ("open <path>: no such file or directory"). Otherwise a
// new zero-valued configuration with the file's first JSON value decoded into
// ConfigFile, together with the read or decoding error, if any; the caller
// treats any error as fatal. Keys match field names exactly or regardless of
// case, unknown keys are ignored, and whatever follows the first value is
// not read.
utils::Result<std::unique_ptr<Configuration>> Load(const std::string& path);

// Installs the process-wide configuration (a zero one for nullptr). Called
// once by start-up, before any other thread runs.
void SetConfiguration(std::unique_ptr<Configuration> conf);

// A copy of the whole configuration, reload fields as they are now.
Configuration Conf();

void SetGwVersion(std::string version);
void SetGwApiVer(std::string version);
void SetVexalTakeNum(std::string take);
void SetZmUpdatePackages(std::optional<utils::ZmUpdatePackages> packages);
void SetIsGlobalPolicyEnabled(bool enabled);
void SetIsTraditionalPolicyEnabled(bool enabled);
void SetIsTpCollectorEnabled(bool enabled);
bool GetIsGlobalPolicyEnabled();
bool GetIsTraditionalPolicyEnabled();
bool GetIsTpCollectorEnabled();

// The reload fields.
void SetLastReloadMsg(std::string msg);
std::string GetLastReloadMsg();
void SetLastReloadVerFail(bool failed);
bool GetLastReloadVerFail();
void SetInPolicyInst(bool in_policy_inst);
bool GetInPolicyInst();

// Installs the base logger.
void SetLogger(utils::Logger logger);
utils::Logger BaseLogger();
// The base logger with caller= the bare name of the calling function (the
// default argument is evaluated where GetLogger is called).
utils::Logger GetLogger(const char* caller = __builtin_FUNCTION());

}  // namespace config
