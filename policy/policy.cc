#include "policy/policy.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <utility>

#include "config/config.h"
#include "policy/none_mode_handler.h"
#include "policy/traditional_mode_handler.h"
#include "policy/veridane_handler.h"
#include "utils/file.h"
#include "utils/json_decode.h"
#include "utils/local_time.h"

namespace policy {

namespace {

// Standard error lines start with the local date and time, so that they can
// be matched with the log.
void StderrLine(std::string_view text) {
  std::string line = utils::FormatLocalTime(std::chrono::system_clock::now(), utils::kStderrStampLayout);
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The whole file, or the open error. A read that fails part way keeps what
// came before it: the decoder then reports the text as cut short.
utils::Result<std::string> ReadKeysFile(const std::string& path) {
  auto [text, err, opened] = utils::ReadWholeFile(path);
  if (!opened) return {"", std::move(err)};
  return {std::move(text), {}};
}

const utils::JsonCodec<URLResolverMap>& KeyMapCodec() {
  static const utils::JsonCodec<URLResolverMap> codec = [] {
    utils::JsonCodec<URLResolverMap> c = utils::JsonMapCodec(defs::PathMappingEntryRecord().codec());
    // Type errors then read "... into field PathMappingEntry.<key>.path ...".
    c.type_name = "PathMappingEntry";
    return c;
  }();
  return codec;
}

}  // namespace

const CommonActions commonActions = {{"Block", 0}, {"InspectAndClean", 1}, {"Inspect", 2}, {"Bypass", 3}};

std::string veridanePolicyDir(const utils::ProductPaths& paths) { return paths.Gw("/rez/tp_veridane_policy/"); }

utils::Result<LoadedProfiles> LoadProfiles(Mode mode, const std::string& state_dir, const std::string& updates_dir,
                                           const utils::ProductPaths& paths, tolvane_wrapper::Tracker& tracker,
                                           const VersionInputs& versions) {
  switch (mode) {
    case kModeNone: {
      auto [handler, err] = NoneModeHandler::Load(paths);
      return {{std::move(handler), {}}, std::move(err)};
    }
    case kModeTraditional: {
      auto [handler, err] = TraditionalModeHandler::Load(state_dir, paths, tracker);
      return {{std::move(handler), {}}, std::move(err)};
    }
    case kModeVeridane:
      return VeridaneHandler::Load(state_dir, updates_dir, paths, tracker, versions);
    default:
      StderrLine("type undefined");
      return {{}, utils::Error("illegal policy mode (supported modes are NONE, TRADITIONAL and VERIDANE).")};
  }
}

namespace {

utils::Result<LoadOutcome> LoadWhole(Mode mode, const std::string& state_dir, const std::string& updates_dir,
                                     const utils::ProductPaths& paths, tolvane_wrapper::Tracker& tracker,
                                     const VersionInputs& versions) {
  const utils::Logger logger = config::GetLogger("Load");
  LoadOutcome loaded;
  if (state_dir.empty()) return {std::move(loaded), utils::Error("got empty stateDir")};

  auto [profiles, profiles_err] = LoadProfiles(mode, state_dir, updates_dir, paths, tracker, versions);
  loaded.versions = std::move(profiles.versions);
  if (profiles_err) return {std::move(loaded), std::move(profiles_err)};
  logger.Info("msg", "profilesHandler.Load done");

  auto [global, global_err] = GlobalPolicyHandler::Load(state_dir, paths, tracker);
  if (global_err) return {std::move(loaded), std::move(global_err)};
  logger.Info("msg", "globalPolicy.Load done");

  loaded.manager = std::make_shared<const Manager>(Manager{std::move(global), std::move(profiles.handler)});
  return {std::move(loaded), {}};
}

}  // namespace

utils::Result<LoadOutcome> Load(Mode mode, const std::string& state_dir, const std::string& updates_dir,
                                const utils::ProductPaths& paths, tolvane_wrapper::Tracker& tracker,
                                const VersionInputs& versions) {
  // What the version checks have found so far, kept here too: a load cut
  // short by the memory answers them like any other failed load.
  VersionOutcome found;
  VersionInputs watched = versions;
  watched.sink = [&found, &versions](const VersionOutcome& so_far) {
    found = so_far;
    if (versions.sink) versions.sink(so_far);
  };
  try {
    return LoadWhole(mode, state_dir, updates_dir, paths, tracker, watched);
  } catch (const std::bad_alloc&) {
    // The documents of one load can be most of a 32-bit service's memory;
    // running short fails this load, not the service, which keeps the
    // policy it has.
    return {{nullptr, std::move(found)}, utils::Error(kLoadOutOfMemory)};
  }
}

utils::Result<URLResolverMap> InitKeysMap(const std::string& path) {
  auto [text, open_err] = ReadKeysFile(path);
  if (open_err) return {{}, std::move(open_err)};

  URLResolverMap keys;
  utils::Error decode_err = utils::DecodeJson(text, KeyMapCodec(), keys);
  // Only a text or an object can stand in for a missing value in a query's
  // answer; anything else would reach clients as a wrong value.
  for (const auto& [key, entry] : keys) {
    if (!entry.DefValue.is_string() && !entry.DefValue.is_object()) {
      return {{}, utils::Error("invalid default value for key: " + key)};
    }
  }
  return {std::move(keys), std::move(decode_err)};
}

}  // namespace policy
