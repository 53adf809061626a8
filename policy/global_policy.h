#pragma once

// The global policy: values of the gateway set files that the configuration
// lists under GlobalPolicy, read through the set-file watcher's JSON copies.
// Keys of a set file's key map file are resolved once, at load; any other
// key is looked up in the file's JSON at query time.

#include <map>
#include <string>

#include "utils/paths.h"
#include "utils/result.h"

namespace tolvane_wrapper {
class Tracker;
}  // namespace tolvane_wrapper

namespace policy {

using FwSetFileName = std::string;  // base name of a configured set file
using JSONData = std::string;       // a JSON text as read
using Key = std::string;            // a key of a key map file
using Value = std::string;          // a resolved value's text

class GlobalPolicyHandler {
 public:
  // Loads the configured set files through tracker; called only by
  // policy::Load, never while another load runs. Errors fail the whole
  // policy load, and no handler is answered: the product directory cannot
  // be made, a key map file cannot be read or is invalid, a mapped path is
  // missing from its file's JSON, or two key map files define one key. A
  // set file that cannot be read is no error by itself: its JSON is then
  // empty. The key map files' paths are relative to paths.gwdir.
  static utils::Result<GlobalPolicyHandler> Load(const std::string& state_dir, const utils::ProductPaths& paths,
                                                 tolvane_wrapper::Tracker& tracker);

  // A handler with no set file and no key: what a load with the global
  // policy switched off gives.
  GlobalPolicyHandler() = default;

  // A mapped key's value, whatever file_name says; else the value at the
  // key path key in the JSON of the set file named file_name (its base
  // name). A JSON string comes without its quotes, escapes as written; any
  // other value as its JSON text. Only reads: safe from any thread once
  // loaded.
  utils::Result<std::string> GetPolicyValue(const std::string& file_name, const std::string& key) const;

  // What the load read: each set file's JSON by base name (empty data: the
  // file could not be read), and the mapped keys' values.
  const std::map<FwSetFileName, JSONData>& RawJSONs() const { return raw_jsons_; }
  const std::map<Key, Value>& Values() const { return values_; }

 private:
  std::map<FwSetFileName, JSONData> raw_jsons_;
  std::map<Key, Value> values_;
};

}  // namespace policy
