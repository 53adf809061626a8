#include "policy/tolvane_wrapper/tolvane_wrapper.h"

#include <filesystem>
#include <iostream>
#include <vector>

#include "config/config.h"
#include "utils/file.h"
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

// Two spellings of one path ("a//b", "a/./b") name the same file.
std::string Normal(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

Tracker::Tracker(Options options)
    : options_(std::move(options)),
      runner_(options_.runner != nullptr ? *options_.runner : utils::SystemRunner()),
      localSetJSONPath_(options_.paths.Gw("/rez/traditional_files/local.set.json")) {
  if (!options_.new_watcher) options_.new_watcher = NewInotifyWatcher;
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!options_.now) options_.now = utils::CoarseWallNow;
}

Tracker::~Tracker() { Shutdown(); }

std::shared_ptr<Watcher> Tracker::currentWatcher() const {
  std::lock_guard<std::mutex> lock(state_mu_);
  return watcher_;
}

bool Tracker::WatcherRunning() const { return currentWatcher() != nullptr; }

utils::Error Tracker::Init(const std::string& dir) {
  const auto logger = config::GetLogger();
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
  watcher_thread_ = std::thread(&Tracker::watcherHandler, this, created, queue);
  return {};
}

utils::Error Tracker::Update(const std::string& dir) {
  config::GetLogger().Info("msg", "api start");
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
  const auto logger = config::GetLogger();
  const std::string& gwdir = options_.paths.gwdir;
  if (auto err = utils::EnsureDir(gwdir + dir)) {
    logger.Error("msg", "EnsureDir fail", "err", err);
    return err;
  }
  const bool traditional = config::GetIsTraditionalPolicyEnabled();
  logger.Info("isTraditionalEnabled", traditional);
  if (traditional) {
    (void)addFile(kLocalSet, gwdir + kLocalREZ + "/" + kLocalSet, localSetJSONPath_);
    (void)addFile(kLocalSet, gwdir + kTmpREZ + "/" + kLocalSet, localSetJSONPath_);
  }

  for (const auto& entry : config::Conf().ConfigFile.GlobalPolicy) {
    auto [resolved, err] = resolveFwsetPaths(entry.FwSetFilePath, entry.MapFilePath);
    if (err) return err;
    const std::string& path = entry.FwSetFilePath;
    std::vector<std::string> set_paths;
    if (path.starts_with("/")) {
      set_paths.push_back(gwdir + path);
    } else if (path.starts_with(kGWDIRPrefix)) {
      set_paths.push_back(options_.paths.InGWDIR(path));
    } else {
      set_paths.push_back(gwdir + kLocalREZ + "/" + path);
      set_paths.push_back(gwdir + kTmpREZ + "/" + path);
    }
    for (const auto& set_path : set_paths) (void)addFile(resolved.name, set_path, resolved.json_path);
  }
  return {};
}

utils::Result<Tracker::ResolvedPaths> Tracker::resolveFwsetPaths(const std::string& set_path,
                                                                  const std::string& /*map_path*/) const {
  std::string name = utils::BaseName(set_path);
  if (name.empty()) return {{}, utils::Error("empty fwset filename")};
  std::string json_path = options_.paths.gwdir + kGlobalPolicyJSONDir + name + ".json";
  return {{std::move(name), std::move(json_path)}, {}};
}

utils::Error Tracker::addFile(const std::string& name, const std::string& set_path, const std::string& json_path) {
  const auto logger = config::GetLogger();
  auto entity = filesManager_.Get(name);
  if (!entity) {
    std::cout << name << std::endl;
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
  const auto w = currentWatcher();
  if (w && !w->Add(set_path)) {
    logger.Info("file", set_path, "msg", "added to watcher");
    entity->TrackedFwSetPaths[set_path] = true;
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

  entity.ConvertedFwsetStamp = stamp;
  entity.ConvertedRacily = utils::StampIsRacy(stamp, before);
  entity.ConvertedFwsetPath = Normal(set_path);
  entity.ConvertedJSONPath = Normal(json_path);
  config::GetLogger().Info("file", set_path, "msg", "converted to JSON", "modTime", stamp.mtime_sec);
  return {};
}

std::pair<utils::Error, bool> Tracker::isFwsetChanged(const std::string& set_path, const std::string& json_path,
                                                      const FileEntity& entity) const {
  const auto logger = config::GetLogger();
  auto [stamp, err] = utils::StampOf(set_path);
  if (err) return {err, true};
  logger.Debug("file", set_path, "time", ModTimeString(stamp.mtime_sec, stamp.mtime_nsec));
  const auto& recorded = entity.ConvertedFwsetStamp;
  if (recorded && !entity.ConvertedRacily && *recorded == stamp && entity.ConvertedFwsetPath == Normal(set_path) &&
      entity.ConvertedJSONPath == Normal(json_path)) {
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

  config::GetLogger().Debug("file", file_name, "msg", "reading json");
  return utils::ReadJsonFile(entity->JSONPath);
}

void Tracker::watcherHandler(std::shared_ptr<Watcher> active, std::shared_ptr<ConversionQueue> queue) {
  const auto logger = config::GetLogger();
  std::vector<std::thread> workers;
  for (int id = 1; id <= kConvertorWorkers; ++id) workers.emplace_back(&Tracker::convertorWorker, this, id, queue);
  logger.Debug("msg", "converter worker started");

  // Send fails only when the queue was closed, which only Shutdown does.
  bool open = true;
  while (open) {
    WatchItem item = active->Next();
    if (item.kind == WatchItem::Kind::kClosed) break;
    if (item.kind == WatchItem::Kind::kError) {
      logger.Warn("error", item.error);
      continue;
    }
    const WatchEvent& ev = item.event;
    logger.Debug("event", ev.String());
    if (open && (ev.Op & kWrite)) {
      open = queue->Send(ev.Name);
      if (open) logger.Info("msg", "modified", "name", ev.Name);
    }
    if (open && (ev.Op & kCreate)) {
      open = queue->Send(ev.Name);
      if (open) logger.Info("msg", "created", "name", ev.Name);
    }
    if (open && (ev.Op & kRemove)) {
      // A file replaced by another is watched again at the same path.
      (void)active->Add(ev.Name);
      open = queue->Send(ev.Name);
      if (open) logger.Debug("msg", "removed", "name", ev.Name);
    }
  }

  queue->Close();
  active->Close();
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    stopping = stopping_;
    if (watcher_ == active) watcher_.reset();
  }
  if (!stopping) logger.Error("watcherHandler", "watcher terminated! trying to initalize again...");
  for (auto& worker : workers) worker.join();
}

void Tracker::convertorWorker(int id, std::shared_ptr<ConversionQueue> queue) {
  const auto logger = config::GetLogger();
  while (auto path = queue->Receive()) {
    logger.Debug("ConvertorWorker", " worker ", id, " got a new job. About to convert file: ", *path);
    auto entity = filesManager_.Get(utils::BaseName(*path));
    if (!entity) {
      logger.Error("ConvertorWorker", "Invalid Fwset filename");
      continue;
    }
    std::lock_guard<std::mutex> lock(entity->mutex);
    if (auto err = convert(*path, entity->JSONPath, *entity)) logger.Error("ConvertorWorker", err.message());
  }
}

}  // namespace tolvane_wrapper
