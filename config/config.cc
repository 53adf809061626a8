/*
 * Loads the service configuration from a JSON file and keeps one process-wide Configuration. Load
 * decodes a file into a new Configuration, and SetConfiguration installs it. The reload message
 * and the two reload flags are copied out of it into separately published state, so they can
 * change while requests run. Conf hands out a copy with those three fields refreshed from that
 * state. The remaining setters and getters read and write the held Configuration directly.
 */
#include "config/config.h"

#include <atomic>

#include "utils/file.h"
#include "utils/json_decode.h"
#include "utils/published.h"

namespace config {
namespace {

// Both records are function-local statics, built on the first call. GlobalPolicy is decoded
// through the nested FwSetFile record, and each JsonField ties one JSON key to one member.
const utils::JsonRecord<ConfigJSON>& ConfigJSONRecord() {
  static const utils::JsonRecord<FwSetFile> set_file("FwSetFile",
                                                     {
                                                         utils::JsonField("FwSetFilePath", &FwSetFile::FwSetFilePath),
                                                         utils::JsonField("MapFilePath", &FwSetFile::MapFilePath),
                                                     });
  static const utils::JsonRecord<ConfigJSON> record(
      "ConfigJSON", {
                        utils::JsonField("Port", &ConfigJSON::Port),
                        utils::JsonField("IPAddress", &ConfigJSON::IPAddress),
                        utils::JsonField("LogFilePath", &ConfigJSON::LogFilePath),
                        utils::JsonField("PolicyVersion", &ConfigJSON::PolicyVersion),
                        utils::JsonField("ProfileVersion", &ConfigJSON::ProfileVersion),
                        utils::JsonField("DravoDiagServiceUrl", &ConfigJSON::DravoDiagServiceUrl),
                        utils::JsonField("MtVersion", &ConfigJSON::MtVersion),
                        utils::JsonField("GlobalPolicy", &ConfigJSON::GlobalPolicy, set_file),
                        utils::JsonField("ReportSigningKey", &ConfigJSON::ReportSigningKey),
                    });
  return record;
}

struct State {
  // Written only by start-up, before other threads exist.
  std::unique_ptr<Configuration> conf = std::make_unique<Configuration>();
  // The reload fields live here rather than in conf, so that they can change
  // while request threads read them. The message is replaced as a whole.
  utils::Published<std::string> last_reload_msg;
  std::atomic<bool> last_reload_ver_fail{false};
  std::atomic<bool> in_policy_inst{false};
};

State& S() {
  static State state;
  return state;
}

Configuration& C() { return *S().conf; }

}  // namespace

// A file that cannot be opened yields no configuration, only the error. Once the file is open, the
// configuration comes back together with any read or decode error, and the caller decides what to
// do with both.
utils::Result<std::unique_ptr<Configuration>> Load(const std::string& path) {
  auto [text, read_err, opened] = utils::ReadWholeFile(path);
  if (!opened) return {nullptr, read_err};
  auto conf = std::make_unique<Configuration>();
  // A directory opens but cannot be read: an empty -conf ends here.
  if (read_err) return {std::move(conf), read_err};
  // Only the first JSON value of the text is decoded into ConfigFile. Fields the file does not
  // name keep the defaults of a fresh Configuration.
  utils::Error err = utils::DecodeJson(text, ConfigJSONRecord(), conf->ConfigFile, utils::JsonInput::kFirstValue);
  return {std::move(conf), std::move(err)};
}

// A null argument installs a default Configuration. The reload fields are published before conf is
// swapped, so later reads go to the shared state rather than to conf's copies of them.
void SetConfiguration(std::unique_ptr<Configuration> conf) {
  if (!conf) conf = std::make_unique<Configuration>();
  State& s = S();
  SetLastReloadMsg(conf->LastReloadMsg);
  s.last_reload_ver_fail.store(conf->LastReloadVerFail);
  s.in_policy_inst.store(conf->InPolicyInst);
  s.conf = std::move(conf);
}

// The copy's reload fields are overwritten with the current shared values. The ones inside conf
// are frozen at the last SetConfiguration, and later setters never touch them.
Configuration Conf() {
  Configuration copy = C();
  copy.LastReloadMsg = GetLastReloadMsg();
  copy.LastReloadVerFail = GetLastReloadVerFail();
  copy.InPolicyInst = GetInPolicyInst();
  return copy;
}

void SetGwVersion(std::string version) { C().GwVersion = std::move(version); }
void SetGwApiVer(std::string version) { C().GwApiVer = std::move(version); }
void SetVexalTakeNum(std::string take) { C().VexalTakeNum = std::move(take); }
void SetZmUpdatePackages(std::optional<utils::ZmUpdatePackages> packages) {
  C().ZmUpdatePackages = std::move(packages);
}
void SetIsGlobalPolicyEnabled(bool enabled) { C().isGlobalPolicyEnabled = enabled; }
void SetIsTraditionalPolicyEnabled(bool enabled) { C().isTraditionalPolicyEnabled = enabled; }
void SetIsTpCollectorEnabled(bool enabled) { C().isTpCollectorEnabled = enabled; }
bool GetIsGlobalPolicyEnabled() { return C().isGlobalPolicyEnabled; }
bool GetIsTraditionalPolicyEnabled() { return C().isTraditionalPolicyEnabled; }
bool GetIsTpCollectorEnabled() { return C().isTpCollectorEnabled; }

void SetLastReloadMsg(std::string msg) {
  S().last_reload_msg.Store(std::make_shared<const std::string>(std::move(msg)));
}

// Returns an empty text while nothing has been stored, since Load then yields a null pointer.
std::string GetLastReloadMsg() {
  const std::shared_ptr<const std::string> msg = S().last_reload_msg.Load();
  return msg ? *msg : std::string();
}

void SetLastReloadVerFail(bool failed) { S().last_reload_ver_fail.store(failed); }
bool GetLastReloadVerFail() { return S().last_reload_ver_fail.load(); }
void SetInPolicyInst(bool in_policy_inst) { S().in_policy_inst.store(in_policy_inst); }
bool GetInPolicyInst() { return S().in_policy_inst.load(); }

void SetLogger(utils::Logger logger) { utils::SetBaseLogger(std::move(logger)); }
utils::Logger BaseLogger() { return utils::BaseLogger(); }
utils::Logger GetLogger(const char* caller) { return utils::GetLogger(caller); }

}  // namespace config
