// Cost of one merge of the demo template with its overrides by the demo
// merge script: through MergeJson (a kept child process under a deadline
// and a memory cap), back to back and with a pause between merges as in a
// reload, side by side with the reference of running the same program in a
// fresh interpreter inside this process, which has no limits at all.

#include <benchmark/benchmark.h>
#include <duktape.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "utils/file.h"
#include "utils/merge.h"
#include "utils/paths.h"

namespace {

const std::string kTree = HALVARD_EXAMPLES_DIR "/gw";

struct Inputs {
  std::string script = utils::ReadWholeFile(kTree + "/bin/mdc_obj_ops.bundle.js").text;
  std::string base = utils::ReadWholeFile(kTree + "/rez/tp_veridane_policy/balanced_template.json").text;
  std::string overrides = utils::ReadWholeFile(kTree + "/state/local/REZ/local.dynamic_overrides.json").text;
};

const Inputs& Demo() {
  static const Inputs inputs;
  return inputs;
}

void BM_MergeInProcessReference(benchmark::State& state) {
  const Inputs& in = Demo();
  const std::string program = in.script + "\nEntryPoint.getFullDynamicContent(baseJson, overridesJson);";
  for (auto _ : state) {
    duk_context* ctx = duk_create_heap_default();
    duk_push_lstring(ctx, in.base.data(), in.base.size());
    duk_put_global_string(ctx, "baseJson");
    duk_push_lstring(ctx, in.overrides.data(), in.overrides.size());
    duk_put_global_string(ctx, "overridesJson");
    if (duk_peval_lstring(ctx, program.data(), program.size()) != 0) state.SkipWithError("script failed");
    std::string merged = duk_safe_to_string(ctx, -1);
    benchmark::DoNotOptimize(merged);
    duk_destroy_heap(ctx);
  }
}
BENCHMARK(BM_MergeInProcessReference)->Unit(benchmark::kMicrosecond);

void BM_MergeJson(benchmark::State& state) {
  const Inputs& in = Demo();
  const auto pause = std::chrono::microseconds(state.range(0));
  utils::ProductPaths paths;
  paths.gwdir = kTree;
  for (auto _ : state) {
    auto [merged, err] = utils::MergeJson(paths, in.base, in.overrides);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(merged);
    if (pause.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(pause);
      state.ResumeTiming();
    }
  }
}
// 0: back to back; 1000: a millisecond apart, as a reload's two merges are.
BENCHMARK(BM_MergeJson)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // MergeJson prints a line per merge on standard output; the report goes
  // to the original standard output instead.
  const int report_fd = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
