#include "utils/merge.h"

#include <duktape.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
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

#include "utils/file.h"
#include "utils/kept_worker.h"
#include "utils/limits.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "utils/thread.h"
#include "utils/utf8.h"

namespace utils {

namespace {

// The interpreter's heap: every block carries its size in front, so the
// running total can be held under the cap. Lives in the merge's child.
struct CappedHeap {
  std::size_t used = 0;
  std::size_t cap = 0;
  bool exhausted = false;
};

constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* HeapAlloc(void* udata, duk_size_t size) {
  auto* heap = static_cast<CappedHeap*>(udata);
  if (size > heap->cap - heap->used) {
    heap->exhausted = true;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = size;
  heap->used += size;
  return block + kBlockHeader;
}

void HeapFree(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* heap = static_cast<CappedHeap*>(udata);
  auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
  heap->used -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
  if (ptr == nullptr) return HeapAlloc(udata, size);
  auto* heap = static_cast<CappedHeap*>(udata);
  auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
  const std::size_t old = *reinterpret_cast<std::size_t*>(block);
  if (size > old && size - old > heap->cap - heap->used) {
    heap->exhausted = true;
    return nullptr;
  }
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kBlockHeader));
  if (grown == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(grown) = size;
  heap->used = heap->used - old + size;
  return grown + kBlockHeader;
}

// How the merge's worker answers: the text, then one status byte (last, so
// that dropping it moves nothing).
constexpr char kMergeDone = 'D';
constexpr char kMergeFailed = 'F';
constexpr char kMergeOutOfMemory = 'M';
constexpr std::string_view kStatusDone(&kMergeDone, 1);
constexpr std::string_view kStatusFailed(&kMergeFailed, 1);
constexpr std::string_view kStatusOutOfMemory(&kMergeOutOfMemory, 1);

// The entry call appended to the script, as one program.
constexpr std::string_view kEntryCall = "\nEntryPoint.getFullDynamicContent(baseJson, overridesJson);";

// Duktape calls this only for an error outside a protected call, which the
// merge never makes, or when it cannot even report running out of memory;
// returning is not allowed, so the worker ends here.
[[noreturn]] void InterpreterFatal(void* udata, const char* msg) {
  const auto* heap = static_cast<const CappedHeap*>(udata);
  if (heap->exhausted) {
    WriteFrame(STDOUT_FILENO, {kStatusOutOfMemory});
    _exit(0);
  }
  std::fprintf(stderr, "merge script interpreter: fatal error: %s\n", msg != nullptr ? msg : "");
  std::abort();
}

struct MergeInput {
  std::string_view program;
  std::string_view base;
  std::string_view overrides;
};

// The global names of the language's standard built-in objects; the
// interpreter's own additions (Duktape, TextEncoder, TextDecoder,
// performance, ...) are removed, so the script sees only these and the two
// inputs.
constexpr std::string_view kStandardGlobals[] = {"globalThis",
                                                 "NaN",
                                                 "Infinity",
                                                 "undefined",
                                                 "Object",
                                                 "Function",
                                                 "Array",
                                                 "String",
                                                 "Boolean",
                                                 "Number",
                                                 "Math",
                                                 "Date",
                                                 "RegExp",
                                                 "Error",
                                                 "EvalError",
                                                 "RangeError",
                                                 "ReferenceError",
                                                 "SyntaxError",
                                                 "TypeError",
                                                 "URIError",
                                                 "JSON",
                                                 "parseInt",
                                                 "parseFloat",
                                                 "isNaN",
                                                 "isFinite",
                                                 "decodeURI",
                                                 "decodeURIComponent",
                                                 "encodeURI",
                                                 "encodeURIComponent",
                                                 "escape",
                                                 "unescape",
                                                 "eval",
                                                 "Symbol",
                                                 "Proxy",
                                                 "Reflect",
                                                 "Promise",
                                                 "Map",
                                                 "Set",
                                                 "WeakMap",
                                                 "WeakSet",
                                                 "ArrayBuffer",
                                                 "DataView",
                                                 "Int8Array",
                                                 "Uint8Array",
                                                 "Uint8ClampedArray",
                                                 "Int16Array",
                                                 "Uint16Array",
                                                 "Int32Array",
                                                 "Uint32Array",
                                                 "Float32Array",
                                                 "Float64Array"};

void RemoveNonStandardGlobals(duk_context* ctx) {
  duk_push_global_object(ctx);
  std::vector<std::string> extras;
  duk_enum(ctx, -1, DUK_ENUM_OWN_PROPERTIES_ONLY | DUK_ENUM_INCLUDE_NONENUMERABLE);
  while (duk_next(ctx, -1, 0) != 0) {
    duk_size_t len = 0;
    const char* key = duk_get_lstring(ctx, -1, &len);
    const std::string_view name(key != nullptr ? key : "", key != nullptr ? len : 0);
    if (std::find(std::begin(kStandardGlobals), std::end(kStandardGlobals), name) == std::end(kStandardGlobals)) {
      extras.emplace_back(name);
    }
    duk_pop(ctx);
  }
  duk_pop(ctx);
  for (const auto& name : extras) duk_del_prop_lstring(ctx, -1, name.data(), name.size());
  duk_pop(ctx);
}

// Runs inside duk_safe_call, so every error (also running out of memory)
// comes back as a value on the stack instead of reaching InterpreterFatal.
duk_ret_t RunMerge(duk_context* ctx, void* udata) {
  const auto* in = static_cast<const MergeInput*>(udata);
  RemoveNonStandardGlobals(ctx);
  // Passed as values, never pasted into source, so no input can change the program.
  duk_push_lstring(ctx, in->base.data(), in->base.size());
  duk_put_global_string(ctx, "baseJson");
  duk_push_lstring(ctx, in->overrides.data(), in->overrides.size());
  duk_put_global_string(ctx, "overridesJson");
  duk_compile_lstring(ctx, 0, in->program.data(), in->program.size());
  duk_call(ctx, 0);
  duk_to_string(ctx, -1);
  return 1;
}

// An interpreter made ready in the worker while it waits, used by exactly
// one merge: creating it is most of a small merge's cost.
struct PreparedInterpreter {
  CappedHeap capped;
  duk_context* ctx = nullptr;
};

// Only the worker's single thread touches these.
PreparedInterpreter* prepared = nullptr;
// The last merge's interpreter, destroyed after its answer went out (the
// answer is read from its heap).
PreparedInterpreter* used = nullptr;

// The interpreter starts under the largest cap; each merge sets its own.
void PrepareInterpreter() {
  if (used != nullptr) {
    duk_destroy_heap(used->ctx);
    delete used;
    used = nullptr;
  }
  if (prepared != nullptr) return;
  auto* next = new PreparedInterpreter();
  next->capped.cap = kMergeMemoryCap;
  next->ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &next->capped, InterpreterFatal);
  if (next->ctx == nullptr) {
    delete next;
    return;
  }
  prepared = next;
}

// Ends the worker if the merge runs past its deadline by more than a
// margin: the service kills it at the deadline, so this only acts when the
// service could not (it is gone, or stalled).
void ArmSelfDeadline(std::chrono::milliseconds deadline) {
  itimerval timer{};
  if (deadline.count() > 0) {
    const auto ms = deadline + std::chrono::seconds(1);
    timer.it_value.tv_sec = static_cast<time_t>(ms.count() / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  }
  setitimer(ITIMER_REAL, &timer, nullptr);
}

// The merge proper, in the worker: the answer's pieces, which point into
// the interpreter's heap until the next PrepareInterpreter.
std::vector<std::string_view> MergeInWorker(const MergeInput& input, std::size_t memory_cap,
                                            std::chrono::milliseconds deadline) {
  PrepareInterpreter();
  if (prepared == nullptr) return {"cannot create the merge script interpreter", kStatusFailed};
  PreparedInterpreter* interp = std::exchange(prepared, nullptr);
  used = interp;
  interp->capped.cap = memory_cap;
  if (interp->capped.used > memory_cap) interp->capped.cap = interp->capped.used;
  duk_context* ctx = interp->ctx;
  MergeInput in = input;
  ArmSelfDeadline(deadline);
  const bool failed = duk_safe_call(ctx, RunMerge, &in, 0, 1) != DUK_EXEC_SUCCESS;
  ArmSelfDeadline(std::chrono::milliseconds(0));
  if (failed && interp->capped.exhausted) return {kStatusOutOfMemory};
  duk_size_t len = 0;
  const char* text = failed ? duk_safe_to_lstring(ctx, -1, &len) : duk_get_lstring(ctx, -1, &len);
  return {std::string_view(text != nullptr ? text : "", text != nullptr ? len : 0),
          failed ? kStatusFailed : kStatusDone};
}

// A request to the worker: this header, then the program, the base and the
// overrides back to back.
struct RequestHeader {
  uint64_t memory_cap;
  uint64_t deadline_ms;
  uint64_t program_size;
  uint64_t base_size;
  uint64_t overrides_size;
};

std::vector<std::string_view> ServeMerge(std::string& request) {
  RequestHeader h{};
  if (request.size() < sizeof h) return {"malformed merge request", kStatusFailed};
  std::memcpy(&h, request.data(), sizeof h);
  std::string_view rest(request);
  rest.remove_prefix(sizeof h);
  if (h.program_size > rest.size() || h.base_size > rest.size() - h.program_size ||
      h.overrides_size != rest.size() - h.program_size - h.base_size) {
    return {"malformed merge request", kStatusFailed};
  }
  const MergeInput input{rest.substr(0, h.program_size), rest.substr(h.program_size, h.base_size),
                         rest.substr(h.program_size + h.base_size)};
  return MergeInWorker(input, static_cast<std::size_t>(std::min<uint64_t>(h.memory_cap, SIZE_MAX)),
                       std::chrono::milliseconds(h.deadline_ms));
}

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
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("pipe", "merge workers", errno);
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    try {
      thread_ = Thread(kSmallStackBytes, [this] { Loop(); });
    } catch (const std::exception& e) {
      close(wake_read_);
      close(wake_write_);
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
    (void)!write(wake_write_, &byte, 1);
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
      std::vector<pollfd> fds{{wake_read_, POLLIN, 0}};
      // Only the end of the pipe (POLLHUP, always reported) is watched, so
      // the answer of a worker taken meanwhile does not wake this thread.
      for (const auto& w : idle_) fds.push_back({w->answer_fd(), 0, 0});
      lock.unlock();
      const int n = poll(fds.data(), fds.size(), -1);
      char drain[64];
      while (read(wake_read_, drain, sizeof drain) > 0) {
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
  int wake_read_ = -1;
  int wake_write_ = -1;
  Thread thread_;
};

// Never destroyed; its thread ends through Stop, at the service's stop or at
// exit, and its children with it.
MergeWorkers& Workers() {
  static MergeWorkers* workers = new MergeWorkers();
  return *workers;
}

void StopAtExit() { Workers().Stop(); }

// The code point of the three-byte sequence at p if it encodes a surrogate
// (ED A0..BF 80..BF), else 0.
unsigned SurrogateAt(std::string_view text, std::size_t p) {
  if (p + 3 > text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[p]);
  const auto b1 = static_cast<unsigned char>(text[p + 1]);
  const auto b2 = static_cast<unsigned char>(text[p + 2]);
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return 0;
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

}  // namespace

void CesuToUtf8InPlace(std::string& text) {
  // Fast path: most results hold no surrogate at all.
  std::size_t p = text.find('\xED');
  if (p == std::string::npos) return;
  // Never longer than the input: six bytes become four, three stay three.
  std::size_t w = p;
  while (p < text.size()) {
    const unsigned high = SurrogateAt(text, p);
    if (high == 0) {
      text[w++] = text[p++];
      continue;
    }
    const unsigned low = high < 0xDC00 ? SurrogateAt(text, p + 3) : 0;
    // A lone surrogate becomes U+FFFD.
    const bool pair = low >= 0xDC00;
    std::string encoded;  // at most four bytes: no allocation
    AppendUtf8(encoded, pair ? 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD);
    for (const char c : encoded) text[w++] = c;
    p += pair ? 6 : 3;
  }
  text.resize(w);
}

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
  const RequestHeader header{limits.memory_cap, static_cast<uint64_t>(limits.deadline.count()),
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
    const bool keep = !answer.error && !answer.value.empty() && answer.value.back() != kMergeOutOfMemory;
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
  if (status == kMergeOutOfMemory) {
    return {{},
            Error(name + ": used more than " + std::to_string(limits.memory_cap / (1024 * 1024)) +
                  " MiB of memory, stopped")};
  }
  if (status != kMergeDone) return {{}, Error(std::move(text))};
  PrintLine("Json was successfully merged with overrides");
  CesuToUtf8InPlace(text);
  return {std::move(text), {}};
}

int RunMergeWorker() {
  // The self-imposed deadline ends the worker by SIGALRM, whatever the
  // service ignored; a service that is gone ends it by SIGPIPE.
  signal(SIGALRM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  return ServeFrames(ServeMerge, PrepareInterpreter);
}

}  // namespace utils
