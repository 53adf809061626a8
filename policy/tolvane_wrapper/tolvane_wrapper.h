#pragma once

// The set-file watcher: keeps a JSON copy of every set file the policy
// engine reads (the gateway's local.set and the configured global-policy
// set files), converting a file with the tolvane tool when its copy is
// missing or the set file is not the one converted last (its modification
// or change time at full precision, its size or its inode differ; see
// utils::StampStillCurrent for a stamp taken while the file may still
// change unseen). A watcher thread converts changed files ahead of time on
// kConvertorWorkers worker threads; readers convert on demand through
// ReadJSON.
//
// Threading: Init, Update and Shutdown come from the loading thread (start-up,
// or a reload; loads never overlap). ReadJSON may be called from any thread;
// it waits while the same name is being converted.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/tolvane_wrapper/conversion_queue.h"
#include "policy/tolvane_wrapper/files_manager.h"
#include "policy/tolvane_wrapper/watcher.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "utils/process.h"
#include "utils/result.h"
#include "utils/thread.h"

namespace tolvane_wrapper {

// The set files a tracker keeps copies of.
struct WatchedSets {
  // The gateway's local.set, from both REZ directories.
  bool traditional_policy = false;
  // The configured global-policy set-file paths (FwSetFilePath), in order.
  std::vector<std::string> global_policy_files;
};

// What a Tracker uses of the world; tests substitute fakes.
struct Options {
  // Asked at each Init and Update. The process configuration's switch and
  // list when empty.
  std::function<WatchedSets()> watched{};
  // Where records go; the process logger at the moment of each record when
  // none, so that a logger installed after the tracker is made is used.
  std::optional<utils::Logger> logger{};
  // Starts the watcher thread and each converter worker. Throws (as
  // utils::Thread does) when no thread can be made; tests make it fail.
  // A utils::Thread with a small stack when empty.
  std::function<utils::Thread(std::function<void()>)> start_thread{};
  // Makes a file-change watcher.
  std::function<utils::Result<std::shared_ptr<Watcher>>()> new_watcher = NewInotifyWatcher;
  // Runs the conversion tool; must allow calls from several threads at once.
  // The system's runner when null.
  utils::CommandRunner* runner = nullptr;
  // Waits between failed watcher creations; std::this_thread::sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The wall clock as the file system stamps changes (its coarse clock);
  // CLOCK_REALTIME_COARSE when empty.
  std::function<utils::WallTime()> now = nullptr;
  // The product tree the set files and their JSON copies live in.
  utils::ProductPaths paths;
};

// The package's state: the tracked files, the watcher and its threads.
// Start-up makes the service's one tracker over the product tree and hands
// it to every policy load; tests make their own.
class Tracker {
 public:
  // Computes the local.set JSON path from options.paths now, once.
  explicit Tracker(Options options = {});
  // Stops and joins the watcher thread and its workers.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Creates the watcher (up to kNewWatcherAttempts attempts, kNewWatcherWait
  // apart), adds the set files and starts the watcher thread. dir, after
  // $GWDIR, is the directory of the global-policy JSON copies, made when
  // missing. On error (also when no thread can be made for the watcher) no
  // watcher runs, and the next Update tries again. A watcher already running
  // is stopped first. Start-up calls it with "/rez/global_policy_files/" and
  // goes on when it fails.
  utils::Error Init(const std::string& dir);
  // Init when no watcher runs, else adds the set files not tracked yet.
  // Traditional loads call it with Init's text and ignore the answer.
  utils::Error Update(const std::string& dir);
  // The JSON copy of the set file tracked as file_name, converted first when
  // needed. configured_path is the configured set-file path or empty; see
  // the set-file path rule in the implementation. The copy is read with
  // utils::ReadJsonFile, so a failed read prints its error on standard
  // output; a copy larger than utils::kSetFileJSONCap is refused unread.
  utils::Result<std::string> ReadJSON(const std::string& file_name, const std::string& state_dir,
                                      const std::string& configured_path);
  // Stops the watcher and joins its threads; waits for running conversions.
  // Tracked entities stay; a later Update starts a new watcher.
  void Shutdown();

  bool WatcherRunning() const;

 private:
  utils::Error addFwSetsToWatcher(const std::string& dir);
  struct ResolvedPaths {
    std::string name;
    std::string json_path;
  };
  utils::Result<ResolvedPaths> resolveFwsetPaths(const std::string& set_path) const;
  utils::Error addFile(const std::string& name, const std::string& set_path, const std::string& json_path);
  // The caller holds entity.mutex.
  utils::Error convert(const std::string& set_path, const std::string& json_path, FileEntity& entity);
  std::pair<utils::Error, bool> isFwsetChanged(const std::string& set_path, const std::string& json_path,
                                               const FileEntity& entity) const;
  void watcherHandler(std::shared_ptr<Watcher> active, std::shared_ptr<ConversionQueue> queue);
  // The watcher thread's two parts; they write their records with its
  // logger (caller watcherHandler). Starts the converter workers into
  // workers; false when none started.
  bool startConvertorWorkers(const std::shared_ptr<ConversionQueue>& queue, std::vector<utils::Thread>& workers,
                             const utils::Logger& logger);
  // Hands the watcher's events to the queue until the watcher is closed.
  void watchEvents(Watcher& active, ConversionQueue& queue, const utils::Logger& logger);
  void convertorWorker(int id, std::shared_ptr<ConversionQueue> queue);
  // The watcher thread's end, by failure or by Shutdown: the workers end
  // after their current job and the watcher is no longer the tracker's.
  // True when it ended by failure, which the watcher thread logs.
  bool endWatcher(const std::shared_ptr<Watcher>& active, const std::shared_ptr<ConversionQueue>& queue);

  // The logger with caller= the calling function.
  utils::Logger log(const char* caller = __builtin_FUNCTION()) const;

  std::shared_ptr<Watcher> currentWatcher() const;
  // Ends the watcher thread, running or already failed, and joins it.
  void stopWatcherThread();

  Options options_;
  utils::CommandRunner& runner_;
  FilesManager filesManager_;
  const std::string localSetJSONPath_;

  // Guards watcher_, queue_ and stopping_: the watcher thread's failure path
  // clears watcher_ while a load may be reading it.
  mutable std::mutex state_mu_;
  std::shared_ptr<Watcher> watcher_;
  std::shared_ptr<ConversionQueue> queue_;
  bool stopping_ = false;
  utils::Thread watcher_thread_;  // loading thread only
};

}  // namespace tolvane_wrapper
