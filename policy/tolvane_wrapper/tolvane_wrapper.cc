#include "policy/tolvane_wrapper/tolvane_wrapper.h"

#include <exception>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

#include "config/config.h"
#include "utils/file.h"
#include "utils/limits.h"
#include "utils/local_time.h"
#include "utils/paths.h"
#include "utils/set_file.h"
#include "utils/strings.h"

namespace tolvane_wrapper {
namespace {

constexpr int kNewWatcherAttempts = 10;
constexpr std::chrono::seconds kNewWatcherWait{3};
constexpr int kConvertorWorkers = 5;
constexpr char kLocalSet[] = "local.set";
constexpr char kLocalREZ[] = "/state/local/REZ";
constexpr char kTmpREZ[] = "/state/__tmp/REZ";
constexpr char kGlobalPolicyJSONDir[] = "/rez/global_policy_files/";
constexpr std::string_view kGWDIRPrefix = "$GWDIR";
// The record of a watcher that ended. "initalize" as written: readers of the
// log match this text.
constexpr char kWatcherTerminated[] = "watcher terminated! trying to initalize again...";

// Two spellings of one path ("a//b", "a/./b") name the same file.
std::string Normal(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// What a thread start threw, for the log.
std::string StartFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

Tracker::Tracker(Options options)
    : options_(std::move(options)),
      runner_(options_.runner != nullptr ? *options_.runner : utils::SystemRunner()),
      localSetJSONPath_(options_.paths.Gw("/rez/traditional_files/local.set.json")) {
  if (!options_.new_watcher) options_.new_watcher = NewInotifyWatcher;
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.now) options_.now = utils::CoarseWallNow;
  if (!options_.watched) {
    options_.watched = [] {
      WatchedSets sets;
      sets.traditional_policy = config::GetIsTraditionalPolicyEnabled();
      for (const auto& entry : config::Conf().ConfigFile.GlobalPolicy) {
        sets.global_policy_files.push_back(entry.FwSetFilePath);
      }
      return sets;
    };
  }
  if (!options_.start_thread) {
    // The watcher waits on its events and a worker on its tool: neither
    // needs a deep stack.
    options_.start_thread = [](std::function<void()> fn) {
      return utils::Thread(utils::kSmallStackBytes, std::move(fn));
    };
  }
}

utils::Logger Tracker::log(const char* caller) const {
  return (options_.logger ? *options_.logger : utils::BaseLogger()).WithCaller(caller ? caller : "");
}

Tracker::~Tracker() { Shutdown(); }

std::shared_ptr<Watcher> Tracker::currentWatcher() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return watcher_;
}

bool Tracker::WatcherRunning() const { return currentWatcher() != nullptr; }

utils::Error Tracker::Init(const std::string& dir) {
  const auto logger = log();
  logger.Info("msg", "api start");
  stopWatcherThread();

  std::shared_ptr<Watcher> created;
  utils::Error err;
  for (int attempt = 0; attempt < kNewWatcherAttempts; ++attempt) {
    auto [w, new_err] = options_.new_watcher();
    if (!new_err && w) {
      created = std::move(w);
      break;
    }
    err = new_err ? new_err : utils::Error("no watcher made");
    logger.Warn("retry_cnt", kNewWatcherAttempts - attempt, "msg", err.message());
    options_.sleep(kNewWatcherWait);
  }
  if (!created) {
    logger.Error("msg", "NewWatcher failed");
    return err;
  }

  // Tracked paths were added to a watcher that is gone; the new one must
  // get them again, or a restarted watcher would watch nothing.
  filesManager_.ForgetTrackedPaths();
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    watcher_ = created;
    stopping_ = false;
  }
  if (auto add_err = addFwSetsToWatcher(dir)) {
    created->Close();
    std::lock_guard<std::mutex> lock(state_mu_);
    watcher_.reset();
    return add_err;
  }
  auto queue = std::make_shared<ConversionQueue>();
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    queue_ = queue;
  }
  try {
    watcher_thread_ = options_.start_thread([this, created, queue] { watcherHandler(created, queue); });
  } catch (...) {
    // As after a failed watcher thread: none runs, and the next Update
    // starts one again.
    const std::string why = StartFailure(std::current_exception());
    queue->Close();
    created->Close();
    {
      std::lock_guard<std::mutex> lock(state_mu_);
      watcher_.reset();
      queue_.reset();
    }
    logger.Error("msg", "watcher thread not started", "error", why);
    return utils::Error("watcher thread not started: " + why);
  }
  return {};
}

utils::Error Tracker::Update(const std::string& dir) {
  log().Info("msg", "api start");
  if (!WatcherRunning()) return Init(dir);
  return addFwSetsToWatcher(dir);
}

void Tracker::Shutdown() { stopWatcherThread(); }

void Tracker::stopWatcherThread() {
  std::shared_ptr<Watcher> w;
  std::shared_ptr<ConversionQueue> q;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    stopping_ = true;
    w = watcher_;
    q = queue_;
  }
  if (w) w->Close();
  if (q) q->Close();
  if (watcher_thread_.joinable()) watcher_thread_.join();
  std::lock_guard<std::mutex> lock(state_mu_);
  watcher_.reset();
  queue_.reset();
  stopping_ = false;
}

utils::Error Tracker::addFwSetsToWatcher(const std::string& dir) {
  const auto logger = log();
  const std::string& gwdir = options_.paths.gwdir;
  if (auto err = utils::EnsureDir(gwdir + dir)) {
    logger.Error("msg", "EnsureDir fail", "err", err);
    return err;
  }
  const WatchedSets watched = options_.watched();
  logger.Info("isTraditionalEnabled", watched.traditional_policy);
  // A file that cannot be converted now is not the watcher's failure: the
  // next read or change converts it again, and the reader that needs it
  // gets the error then.
  const auto add = [&](const std::string& name, const std::string& set_path, const std::string& json_path) {
    static_cast<void>(addFile(name, set_path, json_path));
  };
  if (watched.traditional_policy) {
    add(kLocalSet, gwdir + kLocalREZ + "/" + kLocalSet, localSetJSONPath_);
    add(kLocalSet, gwdir + kTmpREZ + "/" + kLocalSet, localSetJSONPath_);
  }

  for (const auto& path : watched.global_policy_files) {
    auto [resolved, err] = resolveFwsetPaths(path);
    if (err) return err;
    std::vector<std::string> set_paths;
    if (path.starts_with("/")) {
      set_paths.push_back(gwdir + path);
    } else if (path.starts_with(kGWDIRPrefix)) {
      set_paths.push_back(options_.paths.InGWDIR(path));
    } else {
      set_paths.push_back(gwdir + kLocalREZ + "/" + path);
      set_paths.push_back(gwdir + kTmpREZ + "/" + path);
    }
    for (const auto& set_path : set_paths) add(resolved.name, set_path, resolved.json_path);
  }
  return {};
}

utils::Result<Tracker::ResolvedPaths> Tracker::resolveFwsetPaths(const std::string& set_path) const {
  std::string name = utils::BaseName(set_path);
  if (name.empty()) return {{}, utils::Error("empty fwset filename")};
  std::string json_path = options_.paths.gwdir + kGlobalPolicyJSONDir + name + ".json";
  return {{std::move(name), std::move(json_path)}, {}};
}

utils::Error Tracker::addFile(const std::string& name, const std::string& set_path, const std::string& json_path) {
  const auto logger = log();
  auto entity = filesManager_.Get(name);
  if (!entity) {
    utils::PrintLine(name);
    logger.Debug("fileName", name);
    entity = std::make_shared<FileEntity>();
    entity->Name = name;
    entity->JSONPath = json_path;
    filesManager_.Set(name, entity);
  }
  if (entity->TrackedFwSetPaths.contains(set_path)) {
    logger.Debug("file", set_path, "msg", "already being tracked");
    return {};
  }
  if (const auto w = currentWatcher()) {
    // A file that is not there yet cannot be watched; the next Update tries
    // again, silently, as every failed add is.
    if (!w->Add(set_path)) {
      logger.Info("file", set_path, "msg", "added to watcher");
      entity->TrackedFwSetPaths[set_path] = true;
    }
  }

  if (auto [exists, exists_err] = utils::IsPathExists(set_path); !exists) return {};
  std::lock_guard<std::mutex> lock(entity->mutex);
  return convert(set_path, json_path, *entity);
}

utils::Error Tracker::convert(const std::string& set_path, const std::string& json_path, FileEntity& entity) {
  if (auto [exists, exists_err] = utils::IsPathExists(json_path); exists) {
    auto [err, changed] = isFwsetChanged(set_path, json_path, entity);
    if (err) return err;
    if (!changed) return {};
  }
  if (auto err = utils::EnsureDir(json_path)) return err;
  const utils::WallTime before = options_.now();
  auto [stamp, stat_err] = utils::StampOf(set_path);
  if (stat_err) return stat_err;
  if (auto err = utils::ConvertSetFileToJSON(options_.paths, set_path, json_path, runner_)) return err;

  entity.ConvertedFwSetStamp = stamp;
  entity.ConvertedReadStart = before;
  entity.ConvertedFwSetPath = Normal(set_path);
  entity.ConvertedJSONPath = Normal(json_path);
  log().Info("file", set_path, "msg", "converted to JSON", "modTime", stamp.mtime_sec);
  return {};
}

std::pair<utils::Error, bool> Tracker::isFwsetChanged(const std::string& set_path, const std::string& json_path,
                                                      const FileEntity& entity) const {
  const auto logger = log();
  auto [stamp, err] = utils::StampOf(set_path);
  if (err) return {err, true};
  logger.Debug("file", set_path, "time",
               utils::FormatLocalTime(stamp.mtime_sec, stamp.mtime_nsec, utils::kGoTimeLayout));
  const auto& recorded = entity.ConvertedFwSetStamp;
  if (recorded && entity.ConvertedFwSetPath == Normal(set_path) && entity.ConvertedJSONPath == Normal(json_path) &&
      utils::StampStillCurrent(*recorded, entity.ConvertedReadStart, stamp, options_.now())) {
    logger.Debug("msg", "same timestamp, abort conversion", "file", set_path);
    return {{}, false};
  }
  return {{}, true};
}

utils::Result<std::string> Tracker::ReadJSON(const std::string& file_name, const std::string& state_dir,
                                             const std::string& configured_path) {
  auto entity = filesManager_.Get(file_name);
  if (!entity) return {{}, utils::Error("File " + file_name + " is not tracked")};
  std::lock_guard<std::mutex> lock(entity->mutex);

  // Only a "$GWDIR" path is taken as configured, and from GWDIR as it was
  // set (no working-directory fallback); any other configured path is read
  // from the state directory under its base name.
  std::string set_path;
  if (configured_path.starts_with(kGWDIRPrefix)) {
    set_path = options_.paths.gwdirAsSet + configured_path.substr(kGWDIRPrefix.size());
  } else {
    set_path = state_dir + "/" + file_name;
  }
  if (auto err = convert(set_path, entity->JSONPath, *entity)) return {{}, err};

  log().Debug("file", file_name, "msg", "reading json");
  // What the converter writes for a gateway's set file is far below the cap;
  // a larger copy is refused unread rather than held whole under the reload.
  return utils::ReadJsonFile(entity->JSONPath, utils::kSetFileJSONCap);
}

void Tracker::watcherHandler(std::shared_ptr<Watcher> active, std::shared_ptr<ConversionQueue> queue) {
  const auto logger = log();
  std::vector<utils::Thread> workers;
  try {
    if (startConvertorWorkers(queue, workers, logger)) watchEvents(*active, *queue, logger);
  } catch (const std::bad_alloc&) {
    // Memory ran short: this watcher ends as a failed one does, and the next
    // Update starts another; the service goes on.
  }
  if (endWatcher(active, queue)) logger.Error("watcherHandler", kWatcherTerminated);
  for (auto& worker : workers) worker.join();
}

bool Tracker::startConvertorWorkers(const std::shared_ptr<ConversionQueue>& queue, std::vector<utils::Thread>& workers,
                                    const utils::Logger& logger) {
  // A worker that cannot be started is left out; the others share the work.
  // Room for all first: a thread started and then not stored would be
  // joined on the spot, and it ends only with the queue.
  workers.reserve(kConvertorWorkers);
  for (int id = 1; id <= kConvertorWorkers; ++id) {
    try {
      workers.push_back(options_.start_thread([this, id, queue] { convertorWorker(id, queue); }));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      logger.Error("msg", "converter worker not started", "worker", id, "error",
                   StartFailure(std::current_exception()));
    }
  }
  // Without a worker changes would wait for good: the watcher ends as a
  // failed one does, so that the next Update starts another.
  if (workers.empty()) return false;
  logger.Debug("msg", "converter worker started");
  return true;
}

void Tracker::watchEvents(Watcher& active, ConversionQueue& queue, const utils::Logger& logger) {
  // Sending fails only once the queue is closed, which only Shutdown does.
  for (;;) {
    WatchItem item = active.Next();
    if (item.kind == WatchItem::Kind::kClosed) break;
    if (item.kind == WatchItem::Kind::kError) {
      logger.Warn("error", item.error);
      continue;
    }
    const WatchEvent& ev = item.event;
    logger.Debug("event", ev.String());
    if ((ev.Op & (kWrite | kCreate | kRemove)) == 0) continue;  // Rename and Chmod alone cause nothing
    if (ev.Op & kRemove) {
      // A file replaced by another is watched again at the same path; a path
      // with no file now is watched again when one comes. A failure says
      // nothing new: the conversion's own error follows.
      static_cast<void>(active.Add(ev.Name));
    }
    // One job per event, and none for a path that waits or converts already
    // (see ConversionQueue): a replaced file, told as removed and created at
    // once, converts once.
    if (!queue.Send(ev.Name)) break;
    if (ev.Op & kWrite) logger.Info("msg", "modified", "name", ev.Name);
    if (ev.Op & kCreate) logger.Info("msg", "created", "name", ev.Name);
    if (ev.Op & kRemove) logger.Debug("msg", "removed", "name", ev.Name);
  }
}

bool Tracker::endWatcher(const std::shared_ptr<Watcher>& active, const std::shared_ptr<ConversionQueue>& queue) {
  queue->Close();
  active->Close();
  std::lock_guard<std::mutex> lock(state_mu_);
  if (watcher_ == active) watcher_.reset();
  return !stopping_;
}

void Tracker::convertorWorker(int id, std::shared_ptr<ConversionQueue> queue) {
  const auto logger = log();
  while (auto path = queue->Receive()) {
    try {
      // Five items whose second key is the id, a number: the log format
      // writes no record with a key that is not a text, so this one never
      // shows. Kept on purpose: readers of the log know it without this line.
      logger.Debug("ConvertorWorker", " worker ", id, " got a new job. About to convert file: ", *path);
      auto entity = filesManager_.Get(utils::BaseName(*path));
      if (!entity) {
        logger.Error("ConvertorWorker", "Invalid Fwset filename");
      } else {
        std::lock_guard<std::mutex> lock(entity->mutex);
        if (auto err = convert(*path, entity->JSONPath, *entity)) logger.Error("ConvertorWorker", err.message());
      }
    } catch (const std::bad_alloc& e) {
      // Memory ran short: this conversion fails as any other does, and the
      // next change or read of the file converts it again.
      logger.Error("ConvertorWorker", e.what());
    }
    queue->Done(*path);
  }
}

}  // namespace tolvane_wrapper
