// Cost of one merge through MergeJson (a kept worker process under a
// deadline and a memory cap) side by side with the reference of running the
// same program in a fresh interpreter inside this process, which has no
// limits and no process boundary at all:
//  - the demo template with its overrides by the demo merge script, back to
//    back and with a pause between merges as in a reload;
//  - a large document (4.76 MB) through a script that answers it unchanged,
//    where the cost is in carrying the document there and back.

#include <benchmark/benchmark.h>
#include <duktape.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "utils/file.h"
#include "utils/merge.h"
#include "utils/paths.h"

namespace {

const std::string kTree = HALVARD_EXAMPLES_DIR "/gw";
constexpr char kEntryCall[] = "\nEntryPoint.getFullDynamicContent(baseJson, overridesJson);";

struct Inputs {
  std::string script = utils::ReadWholeFile(kTree + "/bin/mdc_obj_ops.bundle.js").text;
  std::string base = utils::ReadWholeFile(kTree + "/rez/tp_veridane_policy/balanced_template.json").text;
  std::string overrides = utils::ReadWholeFile(kTree + "/state/local/REZ/local.dynamic_overrides.json").text;
};

const Inputs& Demo() {
  static const Inputs inputs;
  return inputs;
}

// A product tree of its own whose merge script answers the base unchanged,
// and a base document of 4.76 MB.
struct LargeTree {
  std::string dir;
  std::string base;
  LargeTree() {
    char tmpl[] = "/tmp/merge_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/bin");
    std::ofstream(dir + "/bin/mdc_obj_ops.bundle.js")
        << "var EntryPoint = { getFullDynamicContent: function (b, o) { return b; } };";
    base = "{\"items\":[";
    for (int i = 0; base.size() < 4'760'000; ++i) {
      base += (i == 0 ? "" : ",") + std::string("{\"id\":") + std::to_string(i) + ",\"name\":\"item\"}";
    }
    base += "]}";
  }
  ~LargeTree() { std::filesystem::remove_all(dir); }
};

const LargeTree& Large() {
  static const LargeTree tree;
  return tree;
}

void RunInProcess(benchmark::State& state, const std::string& script, const std::string& base,
                  const std::string& overrides) {
  const std::string program = script + kEntryCall;
  for (auto _ : state) {
    duk_context* ctx = duk_create_heap_default();
    duk_push_lstring(ctx, base.data(), base.size());
    duk_put_global_string(ctx, "baseJson");
    duk_push_lstring(ctx, overrides.data(), overrides.size());
    duk_put_global_string(ctx, "overridesJson");
    if (duk_peval_lstring(ctx, program.data(), program.size()) != 0) state.SkipWithError("script failed");
    duk_size_t len = 0;
    const char* text = duk_safe_to_lstring(ctx, -1, &len);
    std::string merged(text, len);
    benchmark::DoNotOptimize(merged);
    duk_destroy_heap(ctx);
  }
}

void RunMergeJson(benchmark::State& state, const std::string& tree, const std::string& base,
                  const std::string& overrides, std::chrono::microseconds pause) {
  utils::ProductPaths paths;
  paths.gwdir = tree;
  for (auto _ : state) {
    auto [merged, err] = utils::MergeJson(paths, base, overrides);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(merged);
    if (pause.count() > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(pause);
      state.ResumeTiming();
    }
  }
}

void BM_MergeInProcessReference(benchmark::State& state) {
  RunInProcess(state, Demo().script, Demo().base, Demo().overrides);
}
BENCHMARK(BM_MergeInProcessReference)->Unit(benchmark::kMicrosecond);

void BM_MergeJson(benchmark::State& state) {
  RunMergeJson(state, kTree, Demo().base, Demo().overrides, std::chrono::microseconds(state.range(0)));
}
// 0: back to back; 1000: a millisecond apart, as a reload's two merges are.
BENCHMARK(BM_MergeJson)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_LargeInProcessReference(benchmark::State& state) {
  const std::string script = utils::ReadWholeFile(Large().dir + "/bin/mdc_obj_ops.bundle.js").text;
  RunInProcess(state, script, Large().base, "{}");
}
BENCHMARK(BM_LargeInProcessReference)->Unit(benchmark::kMillisecond);

void BM_LargeMergeJson(benchmark::State& state) {
  RunMergeJson(state, Large().dir, Large().base, "{}", std::chrono::microseconds(1000));
}
BENCHMARK(BM_LargeMergeJson)->Unit(benchmark::kMillisecond);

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
