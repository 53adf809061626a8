/*
 * Implements the HTTP handlers of the service's routes and the reload that swaps in a new policy.
 * Handlers keeps the current policy::Manager in policy_ptr_: the query handlers Load it once per
 * request, and Reload Stores a new one after a successful load. HandlerDeps carries the transform,
 * load and report functions, and Production binds them to the real modules. A reload clears the
 * reload fields, parses the mode and directories, and loads through deps. It then publishes the
 * version findings, rewrites the current-policy file, sets the current mode, hands off the
 * policy-change report and stores the new manager. Routes binds each path to its handler and its
 * Work class.
 */
#include "halvard/handlers.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "collector/convert.h"
#include "collector/send.h"
#include "config/config.h"
#include "halvard/current_policy.h"
#include "policy/policy.h"
#include "transform/transform.h"
#include "utils/bridge/collector_bridge.h"
#include "utils/duration.h"
#include "utils/json_encode.h"
#include "utils/json_raw.h"
#include "utils/strings.h"

namespace halvard {
namespace {

// Used both by the query's key extraction and by QueryWork, which strips exactly this many
// characters off the path.
constexpr char kPolicyRoute[] = "/policy/";

// The key after the route's prefix ("/policy/a/b" gives "a/b"); an empty key
// is answered 404 here and gives nullopt.
std::optional<std::string> KeyAfter(const utils::HttpRequest& req, std::string_view prefix, const utils::Logger& logger,
                                    utils::HttpResponse& res) {
  std::string key = req.path;
  // Erases the first occurrence of prefix, wherever it sits; a path without the prefix is kept
  // whole as the key. Example: /policy/a/b gives a/b.
  if (const size_t pos = key.find(prefix); pos != std::string::npos) key.erase(pos, prefix.size());
  if (!key.empty()) return key;
  logger.Error("error", "empty request");
  // The 404 is already written here, so callers only return on nullopt.
  res.Write(404, "");
  return std::nullopt;
}

// An entry's default as the text answered after "default:".
std::string DefaultText(const nlohmann::json& def) {
  // Strings are answered bare and objects as encoded JSON. Any other kind, null included, gives
  // empty text, which the caller treats as having no default.
  if (def.is_string()) return def.get<std::string>();
  if (def.is_object()) return utils::EncodeAny(def).value;
  return "";
}

// An empty answer is 204 No Content; any other answer is 200.
int StatusFor(const std::string& value) { return value.empty() ? 204 : 200; }

// profile_id as a number: optional sign and decimal digits, else 0; values
// beyond the signed 32-bit range give the nearest limit.
policy::ProfileID ParseProfileId(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign or empty text gives 0, and so does any non-digit, so "12a" asks for profile 0.
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  constexpr int64_t kMax = std::numeric_limits<policy::ProfileID>::max();
  constexpr int64_t kMin = std::numeric_limits<policy::ProfileID>::min();
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stopping once the value passes kMax+1 keeps it within int64 for any number of digits, and
    // any larger value clamps to the same limit. kMax+1 is allowed so that "-2147483648" gives
    // exactly kMin. Example: "9999999999" exceeds 2147483648 at its tenth digit and clamps to max,
    // or to min when negative.
    if (value > kMax + 1) break;  // far enough to clamp either way
  }
  if (negative) value = -value;
  if (value > kMax) return static_cast<policy::ProfileID>(kMax);
  if (value < kMin) return static_cast<policy::ProfileID>(kMin);
  return static_cast<policy::ProfileID>(value);
}

}  // namespace

// Copies the configuration and fills the version inputs that the policy load checks.
// in_policy_inst is captured in the sink, so each interim notice is published together with it.
policy::VersionInputs ConfiguredVersions(bool in_policy_inst) {
  const config::Configuration conf = config::Conf();
  return {.ProfileVersion = conf.ConfigFile.ProfileVersion,
          .PolicyVersion = conf.ConfigFile.PolicyVersion,
          .MtVersion = conf.ConfigFile.MtVersion,
          .GwApiVer = conf.GwApiVer,
          .VexalTakeNum = conf.VexalTakeNum,
          .InPolicyInst = in_policy_inst,
          // A notice is readable at /reload_msg as soon as a check decides
          // it, while the load goes on.
          .sink = [in_policy_inst](const policy::VersionOutcome& so_far) { SetReloadFields(so_far, in_policy_inst); }};
}

// Three separate writes: the fields change one after another, not together.
void SetReloadFields(const policy::VersionOutcome& found, bool in_policy_inst) {
  config::SetLastReloadMsg(found.notice);
  config::SetLastReloadVerFail(found.version_failure);
  config::SetInPolicyInst(in_policy_inst);
}

// Every dependency captures paths by value, but tracker and bridge by reference, so those two must
// outlive the returned deps and every copy of it.
HandlerDeps HandlerDeps::Production(const utils::ProductPaths& paths, tolvane_wrapper::Tracker& tracker,
                                    const utils::CollectorBridge& bridge) {
  HandlerDeps deps;
  deps.transform = [paths](const std::string& name, const utils::Logger& logger, const std::string& param,
                           const std::string& data) {
    return transform::TransformJson(name, logger, param, data, paths);
  };
  deps.transform_effect = [](const std::string& name) { return transform::EffectOf(name); };
  deps.load_policy = [paths, &tracker](policy::Mode mode, const std::string& state_dir, const std::string& updates_dir,
                                       const policy::VersionInputs& versions) {
    return policy::Load(mode, state_dir, updates_dir, paths, tracker, versions);
  };
  deps.send_event = [&bridge](bool is_error, const std::string& msg) { bridge.SendTpCollectorReport(is_error, msg); };
  deps.convert_report = [paths](const std::string& report) { return collector::ConvertJsonFormat(report, paths); };
  deps.send_report = [paths, &bridge](const std::string& report) { collector::SendReport(paths, bridge, report); };
  deps.send_report_by_policy_change = [paths, &bridge](const std::string& previous, const std::string& next) {
    collector::SendReportByPolicyChange(paths, bridge, previous, next);
  };
  deps.current_policy_path = CurrentPolicyFilePath(paths);
  deps.paths = paths;
  return deps;
}

Handlers::Handlers(utils::Logger logger, std::shared_ptr<const policy::Manager> policy, HandlerDeps deps)
    : logger_(std::move(logger)), policy_ptr_(std::move(policy)), deps_(std::move(deps)) {}

// The report queue is stopped when the handlers are destroyed, since its tasks were posted by
// them.
Handlers::~Handlers() { reports_.Stop(); }

// Only std::system_error from Post is caught; the task is then dropped and the loss is logged.
void Handlers::StartReportTask(std::function<void()> task) {
  try {
    reports_.Post(std::move(task));
  } catch (const std::system_error& e) {
    // The answer and the reload do not depend on the upload; only it is lost.
    logger_.Error("event", std::string("could not start the report task: ") + e.what());
  }
}

void Handlers::VexalQueryHandler(const utils::HttpRequest& req, utils::HttpResponse& res) {
  // Loads the manager once and passes it to Query, so the whole answer comes from one policy even
  // if a reload stores another meanwhile.
  Query(policy_ptr_.Load(), req, res);
}

void Handlers::Query(const std::shared_ptr<const policy::Manager>& manager, const utils::HttpRequest& req,
                     utils::HttpResponse& res) {
  // The name is given explicitly because Query is also reached from the route's place callback,
  // and the log should keep the handler's name.
  auto logger = config::GetLogger("VexalQueryHandler");
  const auto found = KeyAfter(req, kPolicyRoute, logger, res);
  if (!found) return;
  const std::string& key = *found;
  if (!manager) {
    utils::BadRequestMsg(res, logger, "nil PolicyHandlerPtr key=" + key);
    return;
  }
  const policy::ProfilesHandler& profiles = *manager->Profile;
  // Traditional mode answers every key from local sets; the other modes consult the path map
  // first.
  if (profiles.GetMode() == policy::kModeTraditional) {
    HandleLocalSetQuery(profiles, key, req, res);
  } else {
    HandleVeridanePolicyQuery(profiles, key, req, res);
  }
}

void Handlers::HandleVeridanePolicyQuery(const policy::ProfilesHandler& profiles, const std::string& key,
                                         const utils::HttpRequest& req, utils::HttpResponse& res) {
  auto logger = config::GetLogger();
  const policy::URLResolverMap* map = profiles.GetURLResolverMap();
  if (map == nullptr) {
    utils::InternalServerError(res, logger, "nil URLsToPath");
    return;
  }
  // A key missing from the map uses an empty entry: no local-set path, no transform and no
  // default, with the key itself as the JSON path.
  static const defs::PathMappingEntry kNoEntry{};
  const auto it = map->find(key);
  const bool found_in_map = it != map->end();
  const defs::PathMappingEntry& entry = found_in_map ? it->second : kNoEntry;
  if (!entry.LocalSetPath.empty()) {
    HandleLocalSetQuery(profiles, key, req, res);
    return;
  }
  const std::string* policy_json = profiles.GetPolicyJSON();
  const std::string def = DefaultText(entry.DefValue);

  utils::ValueKind kind = utils::ValueKind::kNotFound;
  std::string value;
  if (policy_json != nullptr) {
    // A map hit reads the entry's mapped path; a miss reads the key as given, split at '/'.
    // Without a policy JSON the kind stays kNotFound.
    const auto read = utils::RawRead(*policy_json, utils::SplitKeyPath(found_in_map ? entry.Path : key));
    kind = read.kind;
    value = std::string(read.value);
  }
  const bool found_in_json = kind != utils::ValueKind::kNotFound;
  // Only objects, arrays and booleans go through the entry's transform, which receives the default
  // text as its parameter; strings and numbers are answered raw.
  const bool transformable =
      kind == utils::ValueKind::kObject || kind == utils::ValueKind::kArray || kind == utils::ValueKind::kBoolean;
  if (transformable && !entry.TransformCB.empty()) {
    value = deps_.transform(entry.TransformCB, logger, def, value);
  } else if (!found_in_json && !def.empty()) {
    value = "default:" + def;
  }
  // 404 comes only when the key is in neither the map nor the JSON. A mapped key with no value and
  // no default answers 204.
  const int status = !found_in_json && !found_in_map ? 404 : StatusFor(value);
  // The query path's one record: built only when it will be written.
  if (logger.Enabled(utils::LogLevel::kDebug)) {
    logger.Debug("key", key, "found_in_map", found_in_map ? "true" : "false", "found_in_json",
                 found_in_json ? "true" : "false", "status_code", std::to_string(status), "value",
                 utils::GetLengthFormatString(64, value));
  }
  res.Write(status, std::move(value));
}

void Handlers::HandleLocalSetQuery(const policy::ProfilesHandler& profiles, const std::string& key,
                                   const utils::HttpRequest& req, utils::HttpResponse& res) {
  auto logger = config::GetLogger();
  // With profile_id, that one profile's value is answered. Without it, the values of all profiles
  // are answered as {"values":[...]} or {"values":null}.
  const std::string profile_id = req.Param("profile_id");
  if (!profile_id.empty()) {
    auto [value, err] = profiles.GetLocalSetProfileValue(ParseProfileId(profile_id), key);
    if (err) {
      logger_.Warn("msg", err);
      res.Write(404, "");
      return;
    }
    const int status = StatusFor(value);
    if (logger.Enabled(utils::LogLevel::kDebug)) {
      logger.Debug("key", key, "status_code", std::to_string(status), "value", value);
    }
    res.Write(status, std::move(value));
    return;
  }
  auto [values, err] = profiles.GetLocalSetAllProfilesValue(key);
  if (err) {
    logger.Warn("msg", err);
    res.Write(404, "");
    return;
  }
  utils::JsonWriter w;
  w.BeginObject().Key("values");
  if (values) {
    w.BeginArray();
    for (const auto& v : *values) w.String(v);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  std::string body = w.Finish().value;
  logger.Debug("key", key, "status_code", "200", "value", body);
  res.Write(200, std::move(body));
}

void Handlers::GlobalPolicyQueryHandler(const utils::HttpRequest& req, utils::HttpResponse& res) {
  auto logger = config::GetLogger();
  const auto found = KeyAfter(req, "/global_policy/", logger, res);
  if (!found) return;
  const std::string& key = *found;
  const auto manager = policy_ptr_.Load();
  if (!manager) {
    utils::BadRequestMsg(res, logger, "policy pointer is null");
    return;
  }
  // filename picks which global-policy file is read; an empty parameter is passed on unchanged.
  auto [value, err] = manager->GlobalPolicy.GetPolicyValue(req.Param("filename"), key);
  if (err) {
    utils::BadRequestMsg(res, logger, "failed to get global policy value");
    return;
  }
  logger.Debug("key", key, "value", utils::GetLengthFormatString(64, value));
  const int status = StatusFor(value);
  res.Write(status, std::move(value));
}

void Handlers::VexalGetProfileHandler(const utils::HttpRequest&, utils::HttpResponse& res) {
  const auto manager = policy_ptr_.Load();
  if (!manager) {
    utils::InternalServerError(res, logger_, "Internal error (VexalGetProfileHandler:no policy)");
    return;
  }
  auto [name, err] = manager->Profile->GetProfileName();
  if (err) {
    utils::BadRequestMsg(res, logger_, err.message());
    return;
  }
  res.Write(200, std::move(name));
}

void Handlers::VexalGetModeHandler(const utils::HttpRequest&, utils::HttpResponse& res) {
  // Reads the mode kept by the current-policy module rather than the loaded manager's, so it
  // follows what the last successful reload set.
  auto [name, err] = policy::ModeToStr(CurrentMode());
  if (err) {
    utils::InternalServerError(res, logger_, err.message());
    return;
  }
  res.Write(200, std::move(name));
}

// Whatever the last reload published: empty from the moment a reload starts until one of its
// checks decides a notice.
void Handlers::VexalGetReloadMsgHandler(const utils::HttpRequest&, utils::HttpResponse& res) {
  res.Write(200, config::GetLastReloadMsg());
}

void Handlers::VexalGetInfoHandler(const utils::HttpRequest&, utils::HttpResponse& res) {
  const config::Configuration conf = config::Conf();
  res.Write(200, "PolicyVersion=" + conf.ConfigFile.PolicyVersion + "\n" +
                     "ProfileVersion=" + conf.ConfigFile.ProfileVersion + "\n" + "GwVersion=" + conf.GwVersion + "\n" +
                     "GwApiVer=" + conf.GwApiVer + "\n" + "Take=" + conf.VexalTakeNum + "\n");
}

void Handlers::VexalGetDiagnosticsHandler(const utils::HttpRequest&, utils::HttpResponse& res) {
  const auto manager = policy_ptr_.Load();
  if (!manager) {
    utils::InternalServerError(res, logger_, "Internal error (VexalGetDiagnosticsHandler:no policy)");
    return;
  }
  if (!manager->Profile) {
    utils::InternalServerError(res, logger_, "policy wasn't loaded");
    return;
  }
  // Modes other than Veridane answer an empty JSON object with 200 and start no upload.
  if (manager->Profile->GetMode() != policy::kModeVeridane) {
    res.Write(200, "{}");
    return;
  }
  auto [report, err] = manager->Profile->GetCollectorJson();
  if (err) {
    utils::BadRequestMsg(res, logger_, err.message());
    return;
  }
  // The upload is queued before conversion and goes ahead even if converting or indenting then
  // fails. It holds its own copy of the report.
  StartReportTask([send = deps_.send_report, report = report] { send(report); });
  auto [converted, convert_err] = deps_.convert_report(report);
  if (convert_err) {
    utils::InternalServerError(res, logger_, "Internal error (VexalGetDiagnosticsHandler:ConvertJsonFormat)");
    return;
  }
  auto [indented, indent_err] = utils::IndentJson(converted, "", "\t");
  if (indent_err) {
    utils::BadRequestMsg(res, logger_, indent_err.message());
    return;
  }
  res.Write(200, std::move(indented));
}

void Handlers::NumOfProfilesHandler(const utils::HttpRequest&, utils::HttpResponse& res) {
  const auto manager = policy_ptr_.Load();
  if (!manager) {
    utils::InternalServerError(res, logger_, "Internal error (NumOfProfilesHandler:no policy)");
    return;
  }
  res.Write(200, std::to_string(manager->Profile->GetNumOfProfiles()));
}

// This direct form runs all three steps in one call; Routes spreads the same steps over arrive and
// the handler.
void Handlers::ReloadHandler(const utils::HttpRequest& req, utils::HttpResponse& res) {
  const std::function<void()> processed = BeginReload();
  Reload(req, res, ReloadLogger());
  processed();
}

utils::Logger Handlers::ReloadLogger() { return config::GetLogger("ReloadHandler"); }

// Logs the start now and answers a closure that logs the elapsed time. The time is measured on the
// steady clock, so wall-clock changes do not skew it.
std::function<void()> Handlers::BeginReload() {
  auto logger = ReloadLogger();
  const auto start = std::chrono::steady_clock::now();
  logger.Info("msg", "Start");
  return [logger, start] {
    logger.Info("event", "processed in " + utils::FormatDuration(std::chrono::steady_clock::now() - start));
  };
}

void Handlers::Reload(const utils::HttpRequest& req, utils::HttpResponse& res, const utils::Logger& logger) {
  // Cleared first, so that /reload_msg never shows an earlier reload's
  // message while this one runs or after it is refused.
  SetReloadFields({}, false);

  // Without a mode parameter the reload keeps the current mode.
  policy::Mode mode = CurrentMode();
  if (const std::string name = req.Param("mode"); !name.empty()) {
    auto [parsed, err] = policy::StrToMode(name);
    if (err) {
      utils::BadRequestMsg(res, logger, err.message());
      return;
    }
    mode = parsed;
  }
  const std::string state_dir = deps_.paths.InGWDIR(req.Param("state_dir"));
  const std::string updates_dir = deps_.paths.InGWDIR(req.Param("updates_dir"));
  // Any resolved state_dir that does not contain "state/local" counts as a policy installation.
  const bool in_policy_inst = state_dir.find("state/local") == std::string::npos;
  // Nothing was found yet; only whether the load installs a policy is known.
  SetReloadFields({}, in_policy_inst);
  logger.Info("mode", std::to_string(mode), "stateDir", state_dir);

  // Every failure from here on answers 500 and sends an error event with the same message.
  auto fail = [&](const utils::Error& err) {
    utils::InternalServerError(res, logger, "reload error: " + err.message());
    deps_.send_event(true, err.message());
  };
  auto [loaded, load_err] = deps_.load_policy(mode, state_dir, updates_dir, ConfiguredVersions(in_policy_inst));
  // What the version checks found stands even when a later step failed the load.
  SetReloadFields(loaded.versions, in_policy_inst);
  // A load with no error but no manager also counts as a failure, so the store below never
  // receives null.
  if (load_err || !loaded.manager) {
    fail(load_err ? load_err : utils::Error("policy load answered no policy"));
    return;
  }
  logger.Info("msg", "Load done");
  const std::string mode_name = policy::ModeToStr(mode).value;
  // The file is rewritten before the mode and pointer change. A failed write therefore leaves the
  // running policy and mode as they were, while the reload fields already show this reload's
  // checks.
  if (auto err = UpdateCurrentPolicyType(deps_.current_policy_path, mode_name, state_dir, updates_dir)) {
    fail(err);
    return;
  }
  SetCurrentMode(mode);
  logger.Info("msg", "vexal_current_policy");

  std::shared_ptr<const policy::Manager> next(std::move(loaded.manager));
  if (next->Profile->GetMode() == policy::kModeVeridane) {
    const auto previous = policy_ptr_.Load();
    // With no earlier manager the previous report counts as empty, so the first Veridane policy
    // always differs unless its own report is empty too.
    std::string prev_report = previous ? previous->Profile->GetCollectorJson().value : "";
    std::string next_report = next->Profile->GetCollectorJson().value;
    if (next_report.empty() || next_report == prev_report) {
      // Nothing to upload, only the record saying so. Queued, it could
      // replace a waiting upload of an earlier change, which would then be
      // lost.
      deps_.send_report_by_policy_change(prev_report, next_report);
    } else {
      // Both reports are captured by value, so the task keeps its own copies after this handler
      // returns.
      StartReportTask(
          [send = deps_.send_report_by_policy_change, prev_report, next_report] { send(prev_report, next_report); });
    }
  }
  // Stored last, so queries see the new policy only after the file and the mode are updated.
  policy_ptr_.Store(std::move(next));

  // A version failure still installs the policy, but the answer is 404 with a message saying so.
  if (loaded.versions.version_failure) {
    res.Write(404, "Policy failed but successfully reloaded. Mode: " + mode_name);
    return;
  }
  logger.Info("msg", "StatusOK");
  res.Write(200, "Policy was successfully reloaded. Mode: " + mode_name);
}

// Classifies a policy query by its key's transform. No manager, no profiles, no map entry or no
// transform all count as quick.
Work Handlers::QueryWork(const policy::Manager* manager, const utils::HttpRequest& req) const {
  if (manager == nullptr || !manager->Profile) return Work::kQuick;
  const policy::ProfilesHandler& profiles = *manager->Profile;
  const policy::URLResolverMap* map = profiles.GetTransformKeyMap();
  if (map == nullptr) {
    // Local-set profiles run the transform of whatever key they are asked
    // for, and this one's are not known here: any of them may call back
    // into the service, so such a request never waits on an I/O thread.
    return profiles.GetMode() == policy::kModeTraditional ? Work::kCallsService : Work::kQuick;
  }
  // The key is what follows kPolicyRoute's length, the same text the query handler gets when the
  // path starts with the prefix.
  const auto it = map->find(req.path.substr(std::string_view(kPolicyRoute).size()));
  if (it == map->end() || it->second.TransformCB.empty()) return Work::kQuick;
  // When there is no transform_effect function, every transform is taken as blocking.
  return deps_.transform_effect ? WorkOf(deps_.transform_effect(it->second.TransformCB)) : Work::kBlocking;
}

std::vector<Route> Handlers::Routes() {
  // Wraps a member handler into a route callback bound to this. The routes keep the pointer, so
  // the handlers must outlive them.
  auto bind = [this](void (Handlers::*fn)(const utils::HttpRequest&, utils::HttpResponse&)) {
    return [this, fn](const utils::HttpRequest& req, utils::HttpResponse& res) { (this->*fn)(req, res); };
  };
  // A reload is timed from its request's arrival, its wait for its turn
  // included, to its answer written; the record of its end comes on every
  // way out, a refusal included: ReloadHandler's steps, spread over the
  // server's turns.
  Route reload(
      "/reload", [this](const utils::HttpRequest& req, utils::HttpResponse& res) { Reload(req, res, ReloadLogger()); },
      Work::kReload);
  // arrive answers BeginReload's closure, which is the record of the reload's end.
  reload.arrive = [this](const utils::HttpRequest&) { return BeginReload(); };
  // The policy route must stay first, because front() below attaches its place callback.
  std::vector<Route> routes = {
      {kPolicyRoute, bind(&Handlers::VexalQueryHandler), Work::kCallsService},
      {"/global_policy/", bind(&Handlers::GlobalPolicyQueryHandler), Work::kQuick},
      {"/profile", bind(&Handlers::VexalGetProfileHandler), Work::kQuick},
      {"/mode", bind(&Handlers::VexalGetModeHandler), Work::kQuick},
      reload,
      {"/reload_msg", bind(&Handlers::VexalGetReloadMsgHandler), Work::kQuick},
      {"/info", bind(&Handlers::VexalGetInfoHandler), Work::kQuick},
      // Starts an upload task, which takes a lock, and converts the report.
      {"/diag", bind(&Handlers::VexalGetDiagnosticsHandler), Work::kBlocking},
      {"/num_of_profiles", bind(&Handlers::NumOfProfilesHandler), Work::kQuick},
  };
  // The policy read once both places the request and answers it: read twice,
  // a reload in between could run a transform that calls the service on an
  // I/O thread, which then waits on itself.
  routes.front().place = [this](const utils::HttpRequest& req) {
    // The manager is moved into the answering closure, so the query runs against the same policy
    // that chose its Work.
    std::shared_ptr<const policy::Manager> manager = policy_ptr_.Load();
    const Work work = QueryWork(manager.get(), req);
    return Placed{work, [this, manager = std::move(manager)](const utils::HttpRequest& r, utils::HttpResponse& res) {
                    Query(manager, r, res);
                  }};
  };
  return routes;
}

}  // namespace halvard
