// The strict reader against the library's own DOM parser on a control-frame-sized document.
#include <benchmark/benchmark.h>

#include "base/json.hpp"

namespace {

// Builds the same text on each call: 200 members, k0 to k199, mixing integers, strings, nested
// arrays and fractions such as 1/3, whose many digits exercise number parsing.
std::string sample() {
  base::Json doc = base::Json::object();
  for (int i = 0; i < 200; ++i) {
    doc["k" + std::to_string(i)] = {{"id", i}, {"name", "document " + std::to_string(i)},
                                    {"ratio", i / 3.0}, {"tags", {"a", "b", "c"}}};
  }
  return base::json_compact(doc);
}

// The text is made before the timed loop. Passes times its size gives the throughput, comparable
// with BM_LibraryParse, which reads identical text.
void BM_StrictReader(benchmark::State& state) {
  const std::string text = sample();
  for (auto _ : state) benchmark::DoNotOptimize(base::json_read_strict(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictReader);

void BM_LibraryParse(benchmark::State& state) {
  const std::string text = sample();
  for (auto _ : state) benchmark::DoNotOptimize(base::Json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryParse);

}  // namespace

BENCHMARK_MAIN();
