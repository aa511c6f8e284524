// The configuration's hot paths: one access check per plugin call, one asset look-up and
// decompression per own-content request, and the context assembly at start-up.
#include <benchmark/benchmark.h>

#include "src/config/context.hpp"
#include "src/config/web_assets.hpp"

namespace {

// The context is assembled on the first call and then kept for the whole process, so the look-up
// benchmarks share one instance. Each of them calls this before its timed loop, which keeps the
// assembly out of their figures.
const config::AppContext& context() {
  static const config::AppContext c = std::move(*config::generate_context(config::embedded_web_assets()));
  return c;
}

// DoNotOptimize makes each result count as used; without it the compiler could drop work whose
// result nobody reads.
void BM_AccessCheckAdmitted(benchmark::State& state) {
  const config::AccessAuthority& a = *context().authority;
  config::CommandCaller caller{"document-7", {}, true, {}};
  for (auto _ : state) benchmark::DoNotOptimize(a.check("plugin:window|is_maximized", caller));
}
BENCHMARK(BM_AccessCheckAdmitted);

void BM_AccessCheckRefused(benchmark::State& state) {
  const config::AccessAuthority& a = *context().authority;
  config::CommandCaller caller{"presentation-audience", {}, true, {}};
  for (auto _ : state) benchmark::DoNotOptimize(a.check("plugin:event|listen", caller));
}
BENCHMARK(BM_AccessCheckRefused);

void BM_AssetGet(benchmark::State& state) {
  const config::AssetProvider& p = *context().assets;
  for (auto _ : state) benchmark::DoNotOptimize(p.get("/index.html"));
}
BENCHMARK(BM_AssetGet);

// Unlike BM_AssetGet, this goes through serve, with a route instead of a file name and the
// configured policy passed along.
void BM_ServeRoute(benchmark::State& state) {
  const config::AppContext& c = context();
  for (auto _ : state) benchmark::DoNotOptimize(c.assets->serve("/documents/42", c.description.app.security.csp));
}
BENCHMARK(BM_ServeRoute);

// Does not use context(), whose static would be assembled only once. Each pass builds and destroys
// a whole context, so both are timed.
void BM_GenerateContext(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(config::generate_context(config::embedded_web_assets()));
}
BENCHMARK(BM_GenerateContext);

}  // namespace

BENCHMARK_MAIN();
