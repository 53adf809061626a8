/*
 * Loads the set files listed under GlobalPolicy and answers queries on their values. Load reads
 * each file's JSON through the tracker into raw_jsons_ under its base name. For files that have a
 * key map, it resolves every mapped key path once into values_, failing the load on a missing path
 * or a key defined twice. GetPolicyValue answers from values_ first and only then searches the
 * named file's stored JSON, so queries read exactly what one Load left behind.
 */
#include "policy/global_policy.h"

#include <utility>

#include "config/config.h"
#include "policy/policy.h"
#include "policy/tolvane_wrapper/tolvane_wrapper.h"
#include "utils/json_raw.h"
#include "utils/paths.h"
#include "utils/strings.h"

namespace policy {

namespace {

// Joined to gwdir for the directory made at load, and handed as is to the tracker.
constexpr char kGlobalPolicyFilesDir[] = "/rez/global_policy_files/";

// Operators compare this line with the configuration file.
std::string ListText(const std::vector<config::FwSetFile>& files) {
  // Example: x.set with map m.json and y.set with none give "[{x.set m.json} {y.set }]", the empty
  // map path still followed by its blank.
  std::string out = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ' ';
    out += '{' + files[i].FwSetFilePath + ' ' + files[i].MapFilePath + '}';
  }
  out += ']';
  return out;
}

}  // namespace

utils::Result<GlobalPolicyHandler> GlobalPolicyHandler::Load(const std::string& state_dir,
                                                             const utils::ProductPaths& paths,
                                                             tolvane_wrapper::Tracker& tracker) {
  utils::PrintLine("loading global policy...");
  const utils::Logger logger = config::GetLogger();
  const std::vector<config::FwSetFile> files = config::Conf().ConfigFile.GlobalPolicy;
  logger.Info("msg", "GlobalPolicyHandler.Load Start");
  // Switched off: an empty handler and no error, before any directory is made or file read.
  if (!config::GetIsGlobalPolicyEnabled()) {
    logger.Warn("warning", "global policy is disabled");
    return {GlobalPolicyHandler(), {}};
  }
  const std::string& gwdir = paths.gwdir;
  if (utils::Error err = utils::EnsureDir(gwdir + kGlobalPolicyFilesDir)) return {{}, std::move(err)};
  // Without a watcher the copies are still converted on demand below.
  (void)tracker.Update(kGlobalPolicyFilesDir);
  GlobalPolicyHandler loaded;
  utils::PrintLine(ListText(files));

  for (const auto& file : files) {
    const std::string name = utils::BaseName(file.FwSetFilePath);
    // An unreadable file must not fail the load when nothing is mapped from
    // it; its queries then answer "path wasn't found".
    auto read = tracker.ReadJSON(name, state_dir, file.FwSetFilePath);
    // The entry is made even when the read fails, so RawJSONs lists every configured base name; a
    // later file with the same base name replaces the earlier one's JSON.
    JSONData& data = loaded.raw_jsons_[name];
    data = read.error ? JSONData() : std::move(read.value);
    // A file without a key map file is only searched at query time, through GetPolicyValue.
    if (file.MapFilePath.empty()) continue;

    const std::string map_path = gwdir + "/" + file.MapFilePath;
    auto [keys, map_err] = InitKeysMap(map_path);
    if (map_err) {
      logger.Error("error", "failed to init map " + map_path);
      return {{}, std::move(map_err)};
    }
    for (const auto& [key, entry] : keys) {
      const utils::SearchResult found = utils::SearchJsonPath(data, utils::SplitKeyPath(entry.Path));
      if (found.kind == utils::ValueKind::kNotFound) {
        return {{}, utils::Error("path " + entry.Path + " wasn't found in file " + name)};
      }
      // A key already resolved from an earlier file's key map fails the whole load.
      if (loaded.values_.contains(key)) {
        const std::string text = "multiple definitions for key " + key + " in map files";
        logger.Error("error", text);
        return {{}, utils::Error(text)};
      }
      loaded.values_[key] = std::string(found.value);
    }
    logger.Info("file", name, "msg", "GlobalPolicyHandler file done");
  }
  return {std::move(loaded), {}};
}

utils::Result<std::string> GlobalPolicyHandler::GetPolicyValue(const std::string& file_name,
                                                               const std::string& key) const {
  // A mapped key wins over file_name: its value is answered whichever file is named.
  if (auto it = values_.find(key); it != values_.end()) return {it->second, {}};
  const auto raw = raw_jsons_.find(file_name);
  if (raw == raw_jsons_.end()) {
    // "doesn't appears", kept as written: callers and readers of the log
    // match it.
    return {"", utils::Error("key " + key + " doesn't appears in map and no raw JSON for filename " + file_name)};
  }
  // The key itself is split as a key path into the file's JSON.
  const utils::SearchResult found = utils::SearchJsonPath(raw->second, utils::SplitKeyPath(key));
  if (found.kind == utils::ValueKind::kNotFound) {
    return {"", utils::Error("path wasn't found in file " + file_name)};
  }
  return {std::string(found.value), {}};
}

}  // namespace policy
