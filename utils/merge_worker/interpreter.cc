#include "utils/merge_worker/interpreter.h"

#include <duktape.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "utils/kept_worker.h"
#include "utils/limits.h"
#include "utils/merge_protocol.h"

namespace merge_worker {

using utils::merge_protocol::kStatusDone;
using utils::merge_protocol::kStatusFailed;
using utils::merge_protocol::kStatusOutOfMemory;
using utils::merge_protocol::RequestHeader;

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

// Duktape calls this only for an error outside a protected call, which the
// merge never makes, or when it cannot even report running out of memory;
// returning is not allowed, so the worker ends here.
[[noreturn]] void InterpreterFatal(void* udata, const char* msg) {
  const auto* heap = static_cast<const CappedHeap*>(udata);
  if (heap->exhausted) {
    utils::WriteFrame(STDOUT_FILENO, {kStatusOutOfMemory});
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

}  // namespace

// The interpreter starts under the largest cap; each merge sets its own.
void PrepareInterpreter() {
  if (used != nullptr) {
    duk_destroy_heap(used->ctx);
    delete used;
    used = nullptr;
  }
  if (prepared != nullptr) return;
  auto* next = new PreparedInterpreter();
  next->capped.cap = utils::kMergeMemoryCap;
  next->ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &next->capped, InterpreterFatal);
  if (next->ctx == nullptr) {
    delete next;
    return;
  }
  prepared = next;
}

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

}  // namespace merge_worker
