// Digest throughput of the signature library (compute_digest, as the reference check calls it)
// for SHA-256 and SM3 over 16 KiB and 1 MiB buffers. bench/signature_verify.sh compares the
// 16 KiB figures with `openssl speed -evp`.
#include <benchmark/benchmark.h>

#include <string>

#include "packages/ofd-host/native/signatures/crypto.hpp"

namespace {

void digest(benchmark::State& state, const char* name) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(ofd::compute_digest(name, ofd::byte_view(data)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DigestSha256(benchmark::State& state) { digest(state, "SHA256"); }
void BM_DigestSm3(benchmark::State& state) { digest(state, "SM3"); }
BENCHMARK(BM_DigestSha256)->Arg(16384)->Arg(1 << 20);
BENCHMARK(BM_DigestSm3)->Arg(16384)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
