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
#include "utils/logger.h"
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
//
// A worker that cannot start (a missing library, a broken install) must not
// make the thread spin: a start that fails, or a worker that ends before it
// served a merge, is one failure, written as one record, and the thread's
// next start waits kFirstRetry, doubling with each failure in a row up to
// kLastRetry; a worker that served a merge ends the run. While the thread
// waits after a start that failed, a merge that finds no idle worker fails
// at once with that start's error.
void StopAtExit();

class MergeWorkers {
 public:
  // A worker for one merge: an idle one, unless fresh; otherwise one started
  // for this merge. The error is the start's, or the last failure's while
  // the next start waits.
  Result<std::unique_ptr<KeptWorker>> Take(bool fresh) {
    std::unique_lock lock(mu_);
    if (stopped_ || ChildrenStopped()) return {nullptr, Error("the service is stopping")};
    if (Error err = EnsureThread()) return {nullptr, std::move(err)};
    if (!fresh && !idle_.empty()) {
      auto worker = std::move(idle_.front());
      idle_.pop_front();
      // Nothing for the thread to do: the total kept is the same, and a
      // taken worker's answer does not wake it (see Loop).
      ++lent_;
      return {std::move(worker), {}};
    }
    if (!start_failure_.empty() && std::chrono::steady_clock::now() < retry_at_) {
      return {nullptr, Error("no merge worker can start: " + start_failure_)};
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
    // It served: workers can start.
    if (worker->answered() > 0) failures_ = 0;
    if (keep && !stopped_ && idle_.size() + lent_ < kKeep) {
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
  static constexpr std::chrono::milliseconds kFirstRetry{100};
  static constexpr std::chrono::milliseconds kLastRetry{std::chrono::seconds(30)};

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

  // Under the lock. Once every child has been stopped no worker can start,
  // and the workers that end were ended: nothing to count or record.
  void WorkerFailed(const std::string& msg, const std::string& why) {
    if (ChildrenStopped()) return;
    const auto wait = std::min<std::chrono::milliseconds>(kFirstRetry * (1LL << std::min(failures_, 20)), kLastRetry);
    ++failures_;
    retry_at_ = std::chrono::steady_clock::now() + wait;
    GetLogger().Error("msg", msg, "error", why, "nextStartIn", DeadlineText(wait));
  }

  // Not under the lock: a start takes as long as the worker needs to be ready.
  Result<std::unique_ptr<KeptWorker>> StartOne() {
    return KeptWorker::Start("merge worker " + MergeWorkerProgram(), {MergeWorkerProgram()}, MergeDeadline());
  }
  // Under the lock, after StartOne.
  void Started(const Result<std::unique_ptr<KeptWorker>>& started) {
    if (started.ok()) {
      start_failure_.clear();
    } else {
      WorkerFailed("merge worker did not start", started.error.message());
      start_failure_ = started.error.message();
    }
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
        Started(started);
        // Counted as lent from now, so it is not started again for the idle ones.
        if (started.ok()) ++lent_;
        started_.push_back(std::move(started));
        cv_.notify_all();
      }
      int timeout_ms = -1;
      if (!stopped_ && !ChildrenStopped() && idle_.size() + lent_ < kKeep) {
        const auto now = std::chrono::steady_clock::now();
        if (failures_ == 0 || now >= retry_at_) {
          lock.unlock();
          auto started = StartOne();
          lock.lock();
          Started(started);
          if (started.ok()) idle_.push_back(std::move(started.value));
          continue;
        }
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - now).count());
      }
      std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0}};
      // Only the end of the pipe (POLLHUP, always reported) is watched, so
      // the answer of a worker taken meanwhile does not wake this thread.
      for (const auto& w : idle_) fds.push_back({w->answer_fd(), 0, 0});
      lock.unlock();
      const int n = poll(fds.data(), fds.size(), timeout_ms);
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
      std::vector<std::string> early;
      for (auto& worker : dead) {
        // Reaped here; one that never served may not be able to.
        std::string how = worker->End();
        if (worker->answered() == 0) early.push_back(std::move(how));
      }
      dead.clear();
      lock.lock();
      for (const auto& how : early) WorkerFailed("merge worker ended before it served a merge", how);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<KeptWorker>> idle_;
  std::deque<Result<std::unique_ptr<KeptWorker>>> started_;  // for merges waiting in Take
  std::size_t wanted_ = 0;                                   // starts asked for by merges
  std::size_t lent_ = 0;                                     // taken by merges and not given back
  int failures_ = 0;                                         // in a row, since a worker last served
  std::chrono::steady_clock::time_point retry_at_;           // no start before, after a failure
  std::string start_failure_;                                // the last start's error; empty: it started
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
