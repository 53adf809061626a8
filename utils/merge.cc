#include "utils/merge.h"

#include <duktape.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <utility>
#include <vector>

#include "utils/file.h"
#include "utils/limits.h"
#include "utils/process.h"
#include "utils/strings.h"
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

// How the merge's child answers: one status byte, then the text.
constexpr char kMergeDone = 'D';
constexpr char kMergeFailed = 'F';
constexpr char kMergeOutOfMemory = 'M';

std::string Reply(char status, std::string_view text) {
  std::string out(1, status);
  out.append(text);
  return out;
}

// Duktape calls this only for an error outside a protected call, which the
// merge never makes, or when it cannot even report running out of memory;
// returning is not allowed, so the child ends here.
[[noreturn]] void InterpreterFatal(void* udata, const char* msg) {
  const auto* heap = static_cast<const CappedHeap*>(udata);
  if (heap->exhausted) {
    // The reply frame of the worker protocol, written by hand: the child
    // cannot go on after this.
    const std::string reply = Reply(kMergeOutOfMemory, "");
    const uint64_t len = reply.size();
    WriteAll(STDOUT_FILENO, std::string(reinterpret_cast<const char*>(&len), sizeof len) + reply);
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
constexpr std::string_view kStandardGlobals[] = {
    "globalThis", "NaN", "Infinity", "undefined", "Object", "Function", "Array", "String", "Boolean", "Number",
    "Math", "Date", "RegExp", "Error", "EvalError", "RangeError", "ReferenceError", "SyntaxError", "TypeError",
    "URIError", "JSON", "parseInt", "parseFloat", "isNaN", "isFinite", "decodeURI", "decodeURIComponent",
    "encodeURI", "encodeURIComponent", "escape", "unescape", "eval", "Symbol", "Proxy", "Reflect", "Promise",
    "Map", "Set", "WeakMap", "WeakSet", "ArrayBuffer", "DataView", "Int8Array", "Uint8Array",
    "Uint8ClampedArray", "Int16Array", "Uint16Array", "Int32Array", "Uint32Array", "Float32Array",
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

// An interpreter made ready in the worker child while it waits, used by
// exactly one merge: creating it is most of a small merge's cost.
struct PreparedInterpreter {
  CappedHeap capped;
  duk_context* ctx = nullptr;
};

// Only the worker child's single thread touches these.
PreparedInterpreter* prepared = nullptr;
// The last merge's interpreter, destroyed after its answer went out.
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

// The merge proper, in the worker child.
std::string MergeInChild(const MergeInput& input, std::size_t memory_cap) {
  PrepareInterpreter();
  if (prepared == nullptr) return Reply(kMergeFailed, "cannot create the merge script interpreter");
  PreparedInterpreter* interp = std::exchange(prepared, nullptr);
  used = interp;
  interp->capped.cap = memory_cap;
  if (interp->capped.used > memory_cap) interp->capped.cap = interp->capped.used;
  duk_context* ctx = interp->ctx;
  MergeInput in = input;
  const bool failed = duk_safe_call(ctx, RunMerge, &in, 0, 1) != DUK_EXEC_SUCCESS;
  std::string reply;
  if (failed && interp->capped.exhausted) {
    reply = Reply(kMergeOutOfMemory, "");
  } else {
    duk_size_t len = 0;
    const char* text = failed ? duk_safe_to_lstring(ctx, -1, &len) : duk_get_lstring(ctx, -1, &len);
    reply = Reply(failed ? kMergeFailed : kMergeDone,
                  std::string_view(text != nullptr ? text : "", text != nullptr ? len : 0));
  }
  return reply;
}

// A request to the worker: the cap, then the three texts, each after its length.
std::string EncodeRequest(std::size_t cap, const MergeInput& in) {
  std::string out;
  auto put = [&out](uint64_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); };
  put(cap);
  for (const std::string_view part : {in.program, in.base, in.overrides}) {
    put(part.size());
    out.append(part);
  }
  return out;
}

std::string ServeMerge(std::string_view request) {
  auto take = [&request](uint64_t& n) {
    if (request.size() < sizeof n) return false;
    std::memcpy(&n, request.data(), sizeof n);
    request.remove_prefix(sizeof n);
    return true;
  };
  uint64_t cap = 0;
  std::string_view parts[3];
  bool ok = take(cap);
  for (auto& part : parts) {
    uint64_t n = 0;
    ok = ok && take(n) && n <= request.size();
    if (!ok) break;
    part = request.substr(0, n);
    request.remove_prefix(n);
  }
  if (!ok) return Reply(kMergeFailed, "malformed merge request");
  return MergeInChild({parts[0], parts[1], parts[2]}, cap);
}

// Idle merge workers, reused so that a merge does not pay a fork.
class MergeWorkers {
 public:
  // The worker idle longest, which has had the most time to make its next
  // interpreter ready (a reload runs two merges back to back).
  std::unique_ptr<ForkedWorker> Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    auto worker = std::move(idle_.front());
    idle_.erase(idle_.begin());
    return worker;
  }
  void Give(std::unique_ptr<ForkedWorker> worker) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(worker));
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<ForkedWorker>> idle_;
};

MergeWorkers& Workers() {
  static MergeWorkers* workers = new MergeWorkers();  // never destroyed: children end with the service
  return *workers;
}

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

std::string CesuToUtf8(std::string_view text) {
  // Fast path: most results hold no surrogate at all.
  if (text.find('\xED') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    const unsigned high = SurrogateAt(text, p);
    if (high == 0) {
      out.push_back(text[p++]);
      continue;
    }
    const unsigned low = high < 0xDC00 ? SurrogateAt(text, p + 3) : 0;
    if (low >= 0xDC00) {
      const unsigned cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
      AppendUtf8(out, cp);
      p += 6;
    } else {
      out.append("\xEF\xBF\xBD");  // a lone surrogate
      p += 3;
    }
  }
  return out;
}

Result<std::string> MergeJson(const ProductPaths& paths, std::string_view base, std::string_view overrides) {
  return MergeJson(paths, base, overrides, MergeLimits{});
}

Result<std::string> MergeJson(const ProductPaths& paths, std::string_view base, std::string_view overrides,
                              const MergeLimits& limits) {
  const std::string script_path = paths.Gw("/bin/mdc_obj_ops.bundle.js");
  auto [script, read_err, opened] = ReadWholeFile(script_path);
  if (read_err) return {{}, std::move(read_err)};
  const std::string program = script + "\nEntryPoint.getFullDynamicContent(baseJson, overridesJson);";

  // The interpreter cannot be interrupted from outside, so it runs in a
  // child of its own: the deadline kills it, and its heap cannot take the
  // service's memory. Children are kept between merges.
  const MergeInput input{program, base, overrides};
  const std::string request = EncodeRequest(limits.memory_cap, input);
  const std::string name = "merge script " + script_path;
  std::string answer;
  for (int attempt = 0;; ++attempt) {
    auto worker = Workers().Take();
    const bool reused = worker != nullptr;
    if (!worker) {
      auto [started, start_err] = ForkedWorker::Start("merge script", ServeMerge, PrepareInterpreter);
      if (start_err) return {{}, Error(name + ": " + start_err.message())};
      worker = std::move(started);
      // A second child, so that back-to-back merges alternate between two.
      if (auto spare = ForkedWorker::Start("merge script", ServeMerge, PrepareInterpreter); spare.ok()) {
        Workers().Give(std::move(spare.value));
      }
    }
    auto [reply, err] = worker->Call(request, limits.deadline, limits.memory_cap + 1);
    if (err) {
      const bool gone = worker->child_gone();
      worker.reset();
      // A kept child may have been ended meanwhile (the service stopping,
      // the kernel): one more try with a new one.
      if (reused && attempt == 0 && gone) continue;
      std::string why = err.message();
      why.erase(0, why.find(':'));
      return {{}, Error(name + why)};
    }
    if (!reply.empty() && reply[0] != kMergeOutOfMemory) Workers().Give(std::move(worker));
    answer = std::move(reply);
    break;
  }
  if (answer.empty()) return {{}, Error(name + ": ended without an answer")};
  const char status = answer[0];
  std::string_view text(answer);
  text.remove_prefix(1);
  if (status == kMergeOutOfMemory) {
    return {{}, Error(name + ": used more than " + std::to_string(limits.memory_cap / (1024 * 1024)) +
                          " MiB of memory, stopped")};
  }
  if (status != kMergeDone) return {{}, Error(std::string(text))};
  PrintLine("Json was successfully merged with overrides");
  return {CesuToUtf8(text), {}};
}

}  // namespace utils
