#include "utils/merge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/fd.h"
#include "utils/file.h"
#include "utils/kept_worker.h"
#include "utils/limits.h"
#include "utils/merge_protocol.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "utils/thread.h"
#include "utils/utf8.h"

namespace utils {

namespace {

// The entry call appended to the script, as one program.
constexpr std::string_view kEntryCall = "\nEntryPoint.getFullDynamicContent(baseJson, overridesJson);";

// Where the worker program is: beside the program that runs the merge
// (the service in its installed bin directory, or any program of the build
// tree's), found through the running program's own path.
const std::string& MergeWorkerProgram() {
  // Never destroyed, like the keeper thread that reads it.
  static const std::string& path = *new std::string([] {
    std::string self(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + kMergeWorkerName;
  }());
  return path;
}

// The kept merge workers. Its own thread starts them, since a child is
// killed with the thread that started it, keeps kKeep of them ready, and
// watches the idle ones: one that dies (killed, crashed) is reaped at once
// and replaced, so a merge finds a live worker.
void StopAtExit();

class MergeWorkers {
 public:
  // A worker for one merge: an idle one, unless fresh; otherwise one started
  // for this merge. The error is the start's.
  Result<std::unique_ptr<KeptWorker>> Take(bool fresh) {
    std::unique_lock lock(mu_);
    if (stopped_) return {nullptr, Error("the service is stopping")};
    if (Error err = EnsureThread()) return {nullptr, std::move(err)};
    paused_ = false;
    if (!fresh && !idle_.empty()) {
      auto worker = std::move(idle_.front());
      idle_.pop_front();
      // Nothing for the thread to do: the total kept is the same, and a
      // taken worker's answer does not wake it (see Loop).
      ++lent_;
      return {std::move(worker), {}};
    }
    ++wanted_;
    Wake();
    cv_.wait(lock, [this] { return !started_.empty(); });
    auto result = std::move(started_.front());
    started_.pop_front();
    return result;
  }
  // Back from a merge; keep: it may serve another. The worker that has
  // waited longest serves next, having had the most time to make its next
  // interpreter ready (a reload runs two merges back to back).
  void Give(std::unique_ptr<KeptWorker> worker, bool keep) {
    std::unique_lock lock(mu_);
    --lent_;
    if (keep && idle_.size() + lent_ < kKeep) {
      idle_.push_back(std::move(worker));
      Wake();
      return;
    }
    Wake();
    lock.unlock();
    worker.reset();
  }

  // Ends the thread and the idle workers, and refuses later merges; merges
  // in progress must have given their workers back. The thread would
  // otherwise run on into the process's exit, touching what exit destroys.
  void Stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    if (!thread_.joinable()) return;
    Wake();
    lock.unlock();
    thread_.join();
    lock.lock();
    for (; wanted_ > 0; --wanted_) started_.push_back({nullptr, Error("the service is stopping")});
    cv_.notify_all();
    std::deque<std::unique_ptr<KeptWorker>> idle = std::move(idle_);
    idle_.clear();
    lock.unlock();
    idle.clear();  // kills and reaps them
  }

 private:
  static constexpr std::size_t kKeep = 2;

  Error EnsureThread() {
    if (thread_.joinable()) return {};
    if (!OpenPipe(&wake_read_, &wake_write_, O_CLOEXEC | O_NONBLOCK)) {
      return ErrnoError("pipe", "merge workers", errno);
    }
    try {
      thread_ = Thread(kSmallStackBytes, [this] { Loop(); });
    } catch (const std::exception& e) {
      wake_read_.Reset();
      wake_write_.Reset();
      return Error(std::string("cannot start the merge workers' thread: ") + e.what());
    }
    // A process that exits without StopMergeWorkers (a test program, an
    // exit on an error path) still ends the thread before exit destroys
    // what it uses.
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(StopAtExit); });
    return {};
  }

  void Wake() {
    const char byte = 0;
    (void)!write(wake_write_.get(), &byte, 1);
  }

  Result<std::unique_ptr<KeptWorker>> StartOne() {
    return KeptWorker::Start("merge script", {MergeWorkerProgram()}, MergeDeadline());
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      // Workers asked for by waiting merges, then the idle ones to keep.
      while (wanted_ > 0) {
        --wanted_;
        lock.unlock();
        auto started = StartOne();
        lock.lock();
        // Counted as lent from now, so it is not started again for the idle ones.
        if (started.ok()) ++lent_;
        started_.push_back(std::move(started));
        cv_.notify_all();
      }
      if (!paused_ && !stopped_ && idle_.size() + lent_ < kKeep) {
        lock.unlock();
        auto started = StartOne();
        lock.lock();
        // A start that fails (the service stopping, no worker program) is
        // tried again only when a merge asks.
        if (started.ok()) {
          idle_.push_back(std::move(started.value));
        } else {
          paused_ = true;
        }
        continue;
      }
      std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0}};
      // Only the end of the pipe (POLLHUP, always reported) is watched, so
      // the answer of a worker taken meanwhile does not wake this thread.
      for (const auto& w : idle_) fds.push_back({w->answer_fd(), 0, 0});
      lock.unlock();
      const int n = poll(fds.data(), fds.size(), -1);
      char drain[64];
      while (read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
      lock.lock();
      if (n <= 0) continue;
      std::vector<std::unique_ptr<KeptWorker>> dead;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
          if ((*it)->answer_fd() != fds[i].fd) continue;
          dead.push_back(std::move(*it));
          idle_.erase(it);
          break;
        }
      }
      lock.unlock();
      dead.clear();  // reaps them
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<KeptWorker>> idle_;
  std::deque<Result<std::unique_ptr<KeptWorker>>> started_;  // for merges waiting in Take
  std::size_t wanted_ = 0;                                   // starts asked for by merges
  std::size_t lent_ = 0;                                     // taken by merges and not given back
  bool paused_ = false;
  bool stopped_ = false;
  Fd wake_read_;
  Fd wake_write_;
  Thread thread_;
};

// Never destroyed; its thread ends through Stop, at the service's stop or at
// exit, and its children with it.
MergeWorkers& Workers() {
  static MergeWorkers* workers = new MergeWorkers();
  return *workers;
}

void StopAtExit() { Workers().Stop(); }

}  // namespace

void StopMergeWorkers() { Workers().Stop(); }

Result<std::string> MergeJson(const ProductPaths& paths, std::string_view base, std::string_view overrides) {
  return MergeJson(paths, base, overrides, MergeLimits{});
}

Result<std::string> MergeJson(const ProductPaths& paths, std::string_view base, std::string_view overrides,
                              const MergeLimits& limits) {
  const std::string script_path = paths.Gw("/bin/mdc_obj_ops.bundle.js");
  auto [script, read_err, opened] = ReadWholeFile(script_path);
  if (read_err) return {{}, std::move(read_err)};

  // The interpreter cannot be interrupted from outside, so it runs in a
  // worker process of its own: the deadline kills it, and its heap cannot
  // take the service's memory. The documents go there as they are, never
  // copied into one request.
  const merge_protocol::RequestHeader header{limits.memory_cap, static_cast<uint64_t>(limits.deadline.count()),
                                             script.size() + kEntryCall.size(), base.size(), overrides.size()};
  const std::vector<std::string_view> request{std::string_view(reinterpret_cast<const char*>(&header), sizeof header),
                                              script, kEntryCall, base, overrides};
  const std::string name = "merge script " + script_path;
  Result<std::string> answer;
  // A kept worker may have died meanwhile without its death being seen yet
  // (killed, crashed): then one more try with a worker started for this
  // merge, whose failure is the merge's.
  for (bool fresh = false;; fresh = true) {
    auto [worker, start_err] = Workers().Take(fresh);
    if (start_err) return {{}, Error(name + ": " + start_err.message())};
    answer = worker->Call(request, limits.deadline, limits.memory_cap + 1);
    const bool gone = answer.error && worker->child_gone();
    const bool keep = !answer.error && !answer.value.empty() && answer.value.back() != merge_protocol::kOutOfMemory;
    Workers().Give(std::move(worker), keep);
    if (gone && !fresh) continue;
    break;
  }
  if (answer.error) {
    std::string why = answer.error.message();
    why.erase(0, why.find(':'));
    return {{}, Error(name + why)};
  }
  std::string& text = answer.value;
  if (text.empty()) return {{}, Error(name + ": ended without an answer")};
  const char status = text.back();
  text.pop_back();
  if (status == merge_protocol::kOutOfMemory) {
    return {{},
            Error(name + ": used more than " + std::to_string(limits.memory_cap / (1024 * 1024)) +
                  " MiB of memory, stopped")};
  }
  if (status != merge_protocol::kDone) return {{}, Error(std::move(text))};
  PrintLine("Json was successfully merged with overrides");
  CesuToUtf8InPlace(text);
  return {std::move(text), {}};
}

}  // namespace utils
