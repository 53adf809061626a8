#include "halvard/launch.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "collector/report.h"
#include "config/config.h"
#include "halvard/collector_task.h"
#include "halvard/current_policy.h"
#include "halvard/handlers.h"
#include "halvard/http_server.h"
#include "halvard/options.h"
#include "policy/policy.h"
#include "policy/tolvane_wrapper/tolvane_wrapper.h"
#include "utils/bridge/collector_bridge.h"
#include "utils/gateway.h"
#include "utils/limits.h"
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

// Ends every child now and refuses new ones: a step waiting on a program or
// a merge fails at once and answers.
void EndEveryChild() { utils::StopChildren(); }

// The service's stop, in nginx's order: the listener stops accepting, the
// answers in progress have kStopGrace to finish, then every child is ended
// (a reload or an upload still waiting on one fails at once, and a reload's
// answer is written), the threads are joined and the program exits. Before
// serving begins a stop ends every child at once, and start-up ends before
// the start-up event and the bind. The signal thread drives it (see
// SignalThread); the launch reports where serving stands.
class Stop {
 public:
  // A stop signal came.
  void Begin() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (server_ != nullptr) {
      server_->Stop();
    } else {
      EndEveryChild();
    }
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Waits until serving is over or grace has passed, then ends every child.
  void EndChildrenAfter(std::chrono::milliseconds grace) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, grace, [this] { return serving_over_ || finished_; });
    EndEveryChild();
  }
  // Waits until the launch has finished or bound has passed; false when it
  // has not finished.
  bool AwaitFinish(std::chrono::steady_clock::time_point bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, bound, [this] { return finished_; });
  }

  // Binds server and, once it is bound, lets a stop stop it, as one step
  // against a stop signal: one that came first leaves the port unbound
  // (answers false); a later one stops the server. *err: the bind's error.
  bool BindUnlessStopped(HttpServer& server, const std::string& address, int port, utils::Error* err) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    *err = server.Bind(address, port);
    if (!*err) server_ = &server;
    return true;
  }
  // Serving is over (the server is about to go).
  void Detach() {
    std::lock_guard lock(mu_);
    server_ = nullptr;
    serving_over_ = true;
    cv_.notify_all();
  }
  // The launch has finished: nothing is left to stop.
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  HttpServer* server_ = nullptr;
  bool stopped_ = false;
  bool serving_over_ = false;
  bool finished_ = false;
};

// The one thread that takes the stop signals (blocked in every thread, see
// BlockStopSignals), so that no handler runs in the middle of other code,
// and that bounds the stop: a stop that has not ended within kStopBound of
// its signal (something the stop could not end holds a thread) ends the
// program with status 0, every child ended first. Joined when it goes away,
// which is the launch's end.
class SignalThread {
 public:
  explicit SignalThread(Stop& stop)
      : stop_(stop), thread_(utils::kSmallStackBytes, [this] {
          const sigset_t set = StopSignals();
          int sig = 0;
          while (sigwait(&set, &sig) != 0) {
          }
          done_.store(true);
          if (leaving_.load()) return;
          const auto bound = std::chrono::steady_clock::now() + utils::kStopBound;
          stop_.Begin();
          stop_.EndChildrenAfter(utils::kStopGrace);
          if (stop_.AwaitFinish(bound)) return;
          EndEveryChild();
          utils::BaseLogger().Error(
              "event", "the stop did not end within " + utils::DeadlineText(utils::kStopBound) + ": exiting");
          _exit(0);
        }) {}
  ~SignalThread() {
    leaving_.store(true);
    stop_.Finish();
    // Wakes the wait when no signal came. The signal is blocked in every
    // thread, so only that wait can take it; once the thread is done it
    // stays pending, unseen, until the process ends.
    if (!done_.load()) kill(getpid(), SIGTERM);
    thread_.join();
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  Stop& stop_;
  std::atomic<bool> leaving_{false};
  std::atomic<bool> done_{false};
  utils::Thread thread_;
};

// Ends every child when it goes away; declared after an object whose
// destructor joins threads that may wait on a child (the watcher's
// converters, the collector task, the upload), so that they end at once
// instead of at their deadlines. The last one also ends the kept merge
// workers: no child outlives the service, however it ends.
struct EndChildren {
  bool merge_workers = false;
  ~EndChildren() {
    EndEveryChild();
    if (merge_workers) utils::StopMergeWorkers();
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
    // This text and the two failures' below are kept as written ("jsn",
    // "reason:" with and without its blank): readers of the output and the
    // log match them.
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
// the daily collector task running beside them. Every child has ended when
// it returns.
void Serve(Handlers& handlers, const config::ConfigJSON& file, const utils::Logger& logger, Stop& stop,
           const utils::ProductPaths& paths, const utils::CollectorBridge& bridge) {
  logger.Info("event", "Init Server...");
  HttpServer::Options options;
  options.stop_grace = utils::kStopGrace + utils::kStopAnswerGrace;
  HttpServer server(handlers.Routes(), logger, options);
  // Serving is over for the stop before the server goes, on every way out.
  struct Attached {
    Stop& stop;
    ~Attached() { stop.Detach(); }
  } attached{stop};
  if (stop.stopped()) return;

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
  const EndChildren end_children;

  // The start-up event is handled before the first request is taken; a stop
  // before serving begins sends no event and binds no port.
  if (stop.stopped()) return;
  bridge.SendTpCollectorReport(false, "Launched: " + file.IPAddress + ":" + std::to_string(file.Port));
  utils::Error bind_err;
  if (!stop.BindUnlessStopped(server, file.IPAddress, file.Port, &bind_err)) return;
  if (bind_err) {
    logger.Info("event", bind_err);
    return;
  }
  logger.Info("event", server.Serve());
}

}  // namespace

void Launch(const std::string& conf, const std::string& log_level, const Deadlines& deadlines) {
  utils::SetDeadlines(deadlines.program, deadlines.merge);
  const EndChildren end_children{.merge_workers = true};
  Stop stop;
  const SignalThread signals(stop);
  // The product tree is resolved once; everything below is handed it.
  const utils::ProductPaths paths = utils::ProductPaths::FromEnvironment();

  // A stop signal during start-up ends it after the step in progress, whose
  // children it has ended.
  const std::optional<config::ConfigJSON> file = LoadConfiguration(conf, paths);
  if (!file || stop.stopped()) return;
  const utils::Logger logger = StartLogger(*file, log_level, paths);
  // The policy load compares the gateway's versions, so they are read first.
  ReadGatewayFacts(logger, paths);
  if (stop.stopped()) return;
  // The way into the event library, with the collector switch just read;
  // declared before the handlers, whose uploads use it to the last.
  const utils::CollectorBridge bridge([] { return config::GetIsTpCollectorEnabled(); });
  // Declared before the handlers, whose loads use it: its destructor joins
  // the watcher's threads on every way out of start-up and serving.
  tolvane_wrapper::Options watching;
  watching.paths = paths;
  tolvane_wrapper::Tracker tracker(std::move(watching));
  const EndChildren end_conversions;
  StartWatcher(logger, tracker);
  if (stop.stopped()) return;
  std::optional<FirstPolicy> first = LoadFirstPolicy(logger, paths, tracker);
  if (!first || stop.stopped()) return;
  Handlers handlers(logger, std::move(first->manager), HandlerDeps::Production(paths, tracker, bridge));
  Serve(handlers, *file, logger, stop, paths, bridge);
}

int RunProgram(int argc, char** argv, const Deadlines& deadlines) {
  // A reload handles documents of several MiB. With glibc's sliding mmap
  // threshold, the first large free raises the threshold, and later
  // documents of that size come from the thread arenas, which keep the
  // pages: resident memory climbed with each reload. A fixed threshold
  // maps every large buffer on its own and returns it when freed; set
  // before any thread starts.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // The stop signals are taken by one thread of the service (see Launch);
  // blocked here, before any thread starts, so every thread inherits the mask.
  BlockStopSignals();
  // The guard of the children's process groups is a copy of the service:
  // made now, while the service is small and runs one thread.
  static_cast<void>(utils::GuardChildren());  // without one, the first start tries again
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = ParseOptions(args);
  if (!parsed.ok) {
    if (!parsed.complaint.empty()) std::cerr << parsed.complaint << "\n";
    std::cerr << Usage(argc > 0 ? argv[0] : "halvard");
    return 2;
  }
  Launch(parsed.options.conf, parsed.options.log, deadlines);
  return 0;
}

}  // namespace halvard
