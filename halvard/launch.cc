#include "halvard/launch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "collector/report.h"
#include "config/config.h"
#include "halvard/collector_task.h"
#include "halvard/current_policy.h"
#include "halvard/handlers.h"
#include "halvard/http_server.h"
#include "policy/policy.h"
#include "policy/tolvane_wrapper/tolvane_wrapper.h"
#include "utils/bridge/collector_bridge.h"
#include "utils/gateway.h"
#include "utils/logger.h"
#include "utils/loopback_client.h"
#include "utils/merge.h"
#include "utils/paths.h"
#include "utils/process.h"
#include "utils/rotating_writer.h"
#include "utils/strings.h"
#include "utils/thread.h"

namespace halvard {
namespace {

// Joins parts with single blanks, as start-up prints its lines.
template <typename... Parts>
void Print(const Parts&... parts) {
  std::string line;
  ((line.append(line.empty() ? "" : " ").append(parts)), ...);
  utils::PrintLine(line);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A closed terminal or session ends the service the same orderly way.
  sigaddset(&set, SIGHUP);
  return set;
}

// What a stop signal does. While serving: the listener stops, and the
// requests in progress (a reload included) finish with their children,
// which the program deadline bounds. Before serving: every child ends at
// once, so that no start-up step waits on one, and serving never starts.
class StopOnSignal {
 public:
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (server_ != nullptr) {
      server_->Stop();
    } else {
      utils::StopChildren();
    }
  }
  // Answers false when a stop signal came first.
  bool Attach(HttpServer* server) {
    std::lock_guard lock(mu_);
    server_ = server;
    return !stopped_;
  }
  void Detach() {
    std::lock_guard lock(mu_);
    server_ = nullptr;
  }

 private:
  std::mutex mu_;
  HttpServer* server_ = nullptr;
  bool stopped_ = false;
};

// The one thread that takes the stop signals (blocked in every thread, see
// BlockStopSignals), so that no handler runs in the middle of other code.
// Joined when it goes away.
class SignalThread {
 public:
  explicit SignalThread(StopOnSignal& stop)
      : thread_(utils::kSmallStackBytes, [this, &stop] {
          const sigset_t set = StopSignals();
          int sig = 0;
          while (sigwait(&set, &sig) != 0) {
          }
          done_.store(true);
          if (!leaving_.load()) stop.Stop();
        }) {}
  ~SignalThread() {
    leaving_.store(true);
    // Wakes the wait when no signal came. The signal is blocked in every
    // thread, so only that wait can take it; once the thread is done it
    // stays pending, unseen, until the process ends.
    if (!done_.load()) kill(getpid(), SIGTERM);
    thread_.join();
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  std::atomic<bool> leaving_{false};
  std::atomic<bool> done_{false};
  utils::Thread thread_;
};

// No child outlives the service, however serving ends: kept workers included.
struct EndChildren {
  ~EndChildren() {
    utils::StopChildren();
    utils::StopMergeWorkers();
  }
};

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

utils::Logger NewLogger(const std::string& level, const std::string& path) {
  return utils::Logger(std::make_shared<utils::RotatingFileWriter>(path), utils::ParseLogLevel(level));
}

namespace {

// The configuration file under $GWDIR/conf, published for the whole run;
// without it there is nothing to serve, so a failure is printed and answers
// nullopt.
std::optional<config::ConfigJSON> LoadConfiguration(const std::string& conf, const utils::ProductPaths& paths) {
  const std::string conf_path = paths.Gw("/conf/" + conf);
  auto [configuration, conf_err] = config::Load(conf_path);
  if (conf_err || !configuration) {
    Print("Failed to read configurations file (", conf_path, ") reason: ", conf_err.message());
    return std::nullopt;
  }
  // A malformed signing key would sign every report wrongly for the whole
  // run; it is a configuration failure like a malformed file.
  if (auto key_err = collector::CheckReportSigningKey(configuration->ConfigFile.ReportSigningKey)) {
    Print("Failed to read configurations file (", conf_path, ") reason: ", key_err.message());
    return std::nullopt;
  }
  config::SetConfiguration(std::move(configuration));
  const config::ConfigJSON file = config::Conf().ConfigFile;
  utils::SetLoopbackAddress(file.IPAddress, file.Port);
  return file;
}

// The service's log, in the file the configuration names; everything after
// the configuration logs there.
utils::Logger StartLogger(const config::ConfigJSON& file, const std::string& log_level,
                          const utils::ProductPaths& paths) {
  config::SetLogger(NewLogger(log_level, paths.Gw("/log/" + file.LogFilePath)));
  const utils::Logger logger = utils::BaseLogger();
  if (collector::IsPlaceholderSigningKey(file.ReportSigningKey)) {
    logger.Warn("msg", collector::kPlaceholderKeyWarning);
  }
  return logger;
}

// What the gateway tells about itself, stored in the configuration: its
// version, its API file and its update packages. A gateway missing one of
// them still serves, so each failure is reported and start-up goes on with
// the empty value. The two programs run one after the other, each where its
// step comes, so that what each run logs (a cut output, say) stands in that
// step's place.
void ReadGatewayFacts(const utils::Logger& logger, const utils::ProductPaths& paths) {
  auto [gw_version, ver_err] = utils::GetGwVersion();
  logger.Info("msg", "start", "gwVer", gw_version);
  if (ver_err) {
    Print("Failed to read gw mt version reason:", ver_err.message());
    logger.Error("msg", "Failed to read gw mt version reason: ", "error", ver_err);
  }
  config::SetGwVersion(gw_version);

  auto [gw_json, gw_err] = utils::ReadVtpGatewayJSON(paths);
  if (gw_err) {
    Print("Failed to read gw api jsn file:", gw_err.message());
    logger.Error("msg", "Failed to read gw api jsn file:", "error", gw_err);
  }
  config::SetGwApiVer(gw_json.Version);
  config::SetIsGlobalPolicyEnabled(gw_json.IsGlobalPolicyEnabled);
  config::SetIsTraditionalPolicyEnabled(gw_json.IsTraditionalPolicyEnabled);
  config::SetIsTpCollectorEnabled(gw_json.IsTpCollectorEnabled);

  auto [packages, pkg_err] = utils::GetZmUpdatePackages();
  if (pkg_err) {
    Print("Failed to read ZmUpdatePackages reason:", pkg_err.message());
    logger.Error("msg", "Failed to read ZmUpdatePackages reason:", "error", pkg_err);
  }
  config::SetZmUpdatePackages(packages);

  // The take number comes from the packages as stored, so it reads the
  // configuration back rather than the value above.
  const auto stored = config::Conf().ZmUpdatePackages;
  const std::string take = utils::GetVexalTakeNum(stored ? &*stored : nullptr);
  logger.Info("GWDIR", paths.gwdir, "GlobalPolicyDir", "/rez/global_policy_files/");
  config::SetVexalTakeNum(take);
}

// The set-file watcher of the global policy files. A failure here is not
// fatal: a later policy load starts one.
void StartWatcher(const utils::Logger& logger, tolvane_wrapper::Tracker& tracker) {
  if (auto err = tracker.Init("/rez/global_policy_files/")) {
    Print("tolvane_wrapper.Init failed:", err.message());
    logger.Error("msg", "tolvane_wrapper.Init failed:", "error", err);
  }
}

// The policy in force before the first reload.
struct FirstPolicy {
  std::shared_ptr<const policy::Manager> manager;  // null: none until a reload
};

// The mode and directories recorded by the last reload, and the policy they
// name. Without the record the mode is unknown and start-up ends (nullopt);
// a failed load only leaves the routes answering "no policy" until a reload.
// The start-up load installs no policy, and what its version checks found is
// served by /reload_msg until the first reload.
std::optional<FirstPolicy> LoadFirstPolicy(const utils::Logger& logger, const utils::ProductPaths& paths,
                                           tolvane_wrapper::Tracker& tracker) {
  FirstPolicy first;
  auto [current, cur_err] = ReadCurrentPolicyType(CurrentPolicyFilePath(paths), paths);
  if (cur_err) {
    Print("Failed to read current policy.");
    return std::nullopt;
  }
  SetCurrentMode(current.mode);

  auto [loaded, load_err] =
      policy::Load(current.mode, current.state_dir, current.updates_dir, paths, tracker, ConfiguredVersions(false));
  SetReloadFields(loaded.versions, false);
  if (load_err) {
    logger.Error("event", "error during service initialization: " + load_err.message());
  } else {
    first.manager = std::move(loaded.manager);
  }
  return first;
}

// Serves the routes until the listener fails or a stop signal comes, with
// the daily collector task running beside them.
void Serve(Handlers& handlers, const config::ConfigJSON& file, const utils::Logger& logger, StopOnSignal& stop,
           const utils::ProductPaths& paths, const utils::CollectorBridge& bridge) {
  logger.Info("event", "Init Server...");
  HttpServer server(handlers.Routes(), logger);

  // Stopped and joined however serving ends: the guard, made after the
  // thread, goes first and stops the task, then the thread joins.
  CollectorStop collector_stop;
  utils::Thread collector;
  try {
    collector = utils::Thread(utils::kWorkerStackBytes,
                              [&collector_stop, &paths] { veridaneCollector(collector_stop, paths); });
  } catch (const std::system_error& e) {
    // Without the daily task the routes serve all the same.
    logger.Error("event", std::string("cannot start the collector task: ") + e.what());
  }
  struct StopCollector {
    CollectorStop& stop;
    ~StopCollector() { stop.Stop(); }
  } stop_collector{collector_stop};

  // The start-up event is handled before the first request is taken.
  bridge.SendTpCollectorReport(false, "Launched: " + file.IPAddress + ":" + std::to_string(file.Port));

  if (auto err = server.Bind(file.IPAddress, file.Port)) {
    logger.Info("event", err);
    return;
  }
  if (!stop.Attach(&server)) return;
  logger.Info("event", server.Serve());
  stop.Detach();
}

}  // namespace

void Launch(const std::string& conf, const std::string& log_level) {
  const EndChildren end_children;
  StopOnSignal stop;
  const SignalThread signals(stop);
  // The product tree is resolved once; everything below is handed it.
  const utils::ProductPaths paths = utils::ProductPaths::FromEnvironment();

  const std::optional<config::ConfigJSON> file = LoadConfiguration(conf, paths);
  if (!file) return;
  const utils::Logger logger = StartLogger(*file, log_level, paths);
  // The policy load compares the gateway's versions, so they are read first.
  ReadGatewayFacts(logger, paths);
  // The way into the event library, with the collector switch just read;
  // declared before the handlers, whose uploads use it to the last.
  const utils::CollectorBridge bridge([] { return config::GetIsTpCollectorEnabled(); });
  // Declared before the handlers, whose loads use it: its destructor joins
  // the watcher's threads on every way out of start-up and serving.
  tolvane_wrapper::Options watching;
  watching.paths = paths;
  tolvane_wrapper::Tracker tracker(std::move(watching));
  StartWatcher(logger, tracker);
  std::optional<FirstPolicy> first = LoadFirstPolicy(logger, paths, tracker);
  if (!first) return;
  Handlers handlers(logger, std::move(first->manager), HandlerDeps::Production(paths, tracker, bridge));
  Serve(handlers, *file, logger, stop, paths, bridge);
}

}  // namespace halvard
