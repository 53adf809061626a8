// Throughput of the raw key-path read over a document of about 1 MiB whose
// wanted value sits at the end, so that the walk skips nearly every byte;
// and of rewriting that document compact and indented, beside nlohmann's
// parse-and-dump of it as a reference.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "utils/json_encode.h"
#include "utils/json_raw.h"

namespace {

std::string MakeDocument() {
  std::string doc = "{\n";
  for (int i = 0; doc.size() < (1u << 20); ++i) {
    const std::string n = std::to_string(i);
    doc += "  \"item" + n + "\": {\"name\": \"profile \\\"" + n + "\\\" \\u00e9\", \"id\": " + n +
           ", \"ratio\": -1.5e3, \"tags\": [\"a\", \"b\", {\"deep\": [1, 2, [3]]}], "
           "\"flags\": {\"on\": true, \"off\": false, \"none\": null}},\n";
  }
  doc += "  \"target\": {\"value\": \"found\"}\n}\n";
  return doc;
}

void BM_RawReadAtEnd(benchmark::State& state) {
  const std::string doc = MakeDocument();
  const utils::KeyPath path{"target", "value"};
  for (auto _ : state) {
    utils::RawValue found = utils::RawRead(doc, path);
    if (found.value != "found") state.SkipWithError("value not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_RawReadAtEnd);

void BM_SearchJsonPathAtEnd(benchmark::State& state) {
  const std::string doc = MakeDocument();
  const utils::KeyPath path{"target", "value"};
  for (auto _ : state) {
    utils::SearchResult found = utils::SearchJsonPath(doc, path);
    if (found.value != "found") state.SkipWithError("value not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_SearchJsonPathAtEnd);

// Rewrites the document once per iteration.
void Rewriting(benchmark::State& state, utils::Result<std::string> (*rewrite)(const std::string&)) {
  const std::string doc = MakeDocument();
  for (auto _ : state) {
    utils::Result<std::string> out = rewrite(doc);
    if (out.error) state.SkipWithError(out.error.message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void BM_CompactJson(benchmark::State& state) {
  Rewriting(state, [](const std::string& doc) { return utils::CompactJson(doc); });
}
BENCHMARK(BM_CompactJson);

void BM_IndentJson(benchmark::State& state) {
  Rewriting(state, [](const std::string& doc) { return utils::IndentJson(doc, "", "\t"); });
}
BENCHMARK(BM_IndentJson);

// Reference: a general-purpose library building the tree and writing it out.
void BM_ReferenceParseAndDump(benchmark::State& state) {
  Rewriting(state, [](const std::string& doc) {
    return utils::Result<std::string>{nlohmann::json::parse(doc).dump(), utils::Error()};
  });
}
BENCHMARK(BM_ReferenceParseAndDump);

}  // namespace

BENCHMARK_MAIN();
