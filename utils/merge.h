#pragma once

// The merge of a document with its overrides by the outside merge script,
// the service's side: the script runs in the worker program
// utils/merge_worker/, which alone links the interpreter. May run in several
// threads at once; logs nothing.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "utils/limits.h"
#include "utils/paths.h"
#include "utils/result.h"

namespace utils {

// What a merge script may take.
struct MergeLimits {
  std::chrono::milliseconds deadline = MergeDeadline();
  std::size_t memory_cap = kMergeMemoryCap;
};

// Runs EntryPoint.getFullDynamicContent(baseJson, overridesJson) of
// $GWDIR/bin/mdc_obj_ops.bundle.js (GWDIR from paths), read afresh, in an interpreter of its
// own that holds only the standard built-in objects and those two globals,
// and answers the result converted to text (not checked to be JSON) as
// UTF-8 (see utils::CesuToUtf8InPlace). Prints "Json was successfully merged with
// overrides" on standard output after a successful run. Errors: the script
// cannot be read, does not compile or throws; it runs past limits.deadline
// ("merge script <path>: did not end within <deadline>, ...") or its interpreter
// needs more than limits.memory_cap ("... used more than <cap> MiB of memory,
// stopped"). The interpreter runs in a kept worker process (the program
// kMergeWorkerName beside the running program), so neither limit touches
// the service's own threads or memory; a worker found dead is replaced, and
// the merge fails only when a worker started for it fails too.
Result<std::string> MergeJson(const ProductPaths& paths, std::string_view base, std::string_view overrides);
Result<std::string> MergeJson(const ProductPaths& paths, std::string_view base, std::string_view overrides,
                              const MergeLimits& limits);

// Ends the kept merge workers and the thread that keeps them, and makes
// every later MergeJson fail with "the service is stopping". Called when the
// service stops, after the merges in progress have ended.
void StopMergeWorkers();

// The merge worker program, installed beside the service.
inline constexpr char kMergeWorkerName[] = "halvard-merge";

}  // namespace utils
