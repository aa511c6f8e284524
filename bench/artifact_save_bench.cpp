// Artifact saves and fingerprints against their plain counterparts:
//   - write_artifact_atomic without an expected fingerprint against open + write + fsync +
//     rename of a temporary file, at 4 KiB, 1 MiB and 64 MiB (target: at most 1.1x);
//   - the same plain sequence followed by an fsync of the folder, which the save does to make
//     the rename durable: the save's cost beyond it is its own bookkeeping;
//   - the same save with an expected fingerprint (the target is read once more), for reference;
//   - file_fingerprint against sha256sum on a warm 1 GiB file (target: at most 1.05x).
// The ratios are printed after the runs. Files live in a scratch folder under TMPDIR (or /tmp);
// BENCH_DIR chooses another one.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "src/documents/artifact_save.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
  static const fs::path dir = [] {
    const char* chosen = std::getenv("BENCH_DIR");
    std::string tmpl = (fs::path(chosen != nullptr ? chosen : fs::temp_directory_path().c_str()) / "artifact-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

std::vector<std::uint8_t> content(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

const artifact_save::InScope kEverywhere = [](const fs::path&) { return true; };

void plain_save(const fs::path& target, const std::vector<std::uint8_t>& bytes, bool sync_dir = false) {
  const fs::path temp = target.parent_path() / ".plain.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), target.c_str());
  if (sync_dir) {
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
  }
}

void BM_PlainSave(benchmark::State& state) {
  const auto bytes = content(static_cast<std::size_t>(state.range(0)));
  const fs::path target = scratch() / "plain.bin";
  plain_save(target, bytes);
  for (auto _ : state) plain_save(target, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PlainSaveSyncDir(benchmark::State& state) {
  const auto bytes = content(static_cast<std::size_t>(state.range(0)));
  const fs::path target = scratch() / "plain-dir.bin";
  plain_save(target, bytes, true);
  for (auto _ : state) plain_save(target, bytes, true);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_AtomicSave(benchmark::State& state) {
  const auto bytes = content(static_cast<std::size_t>(state.range(0)));
  const fs::path target = scratch() / "atomic.bin";
  (void)artifact_save::write_artifact_atomic(kEverywhere, target.string(), bytes, std::nullopt);
  for (auto _ : state) {
    if (!artifact_save::write_artifact_atomic(kEverywhere, target.string(), bytes, std::nullopt)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_AtomicSaveExpected(benchmark::State& state) {
  const auto bytes = content(static_cast<std::size_t>(state.range(0)));
  const fs::path target = scratch() / "expected.bin";
  (void)artifact_save::write_artifact_atomic(kEverywhere, target.string(), bytes, std::nullopt);
  const std::string fingerprint = base::sha256_hex(std::span<const std::uint8_t>(bytes));
  for (auto _ : state) {
    if (!artifact_save::write_artifact_atomic(kEverywhere, target.string(), bytes, fingerprint)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kGiB = 1024ll * 1024 * 1024;

// The 1 GiB file, written once and read once so that both hashers find it in the page cache.
const fs::path& big_file() {
  static const fs::path file = [] {
    const fs::path f = scratch() / "big.bin";
    const auto block = content(std::size_t{1} << 24);
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::int64_t done = 0; done < kGiB; done += static_cast<std::int64_t>(block.size())) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::close(fd);
    (void)artifact_save::file_fingerprint(f);
    return f;
  }();
  return file;
}

void BM_Fingerprint1GiB(benchmark::State& state) {
  const fs::path& file = big_file();
  for (auto _ : state) benchmark::DoNotOptimize(artifact_save::file_fingerprint(file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kGiB);
}

void BM_Sha256sum1GiB(benchmark::State& state) {
  const fs::path& file = big_file();
  for (auto _ : state) {
    base::SpawnOptions o;
    o.argv = {"/usr/bin/sha256sum", file.string()};
    o.out = base::Stdio::pipe();
    auto r = base::run_capture(o, std::nullopt, std::chrono::minutes(5));
    if (!r || !r->status.success()) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kGiB);
}

#define SAVE_SIZES Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_PlainSave)->SAVE_SIZES;
BENCHMARK(BM_PlainSaveSyncDir)->SAVE_SIZES;
BENCHMARK(BM_AtomicSave)->SAVE_SIZES;
BENCHMARK(BM_AtomicSaveExpected)->SAVE_SIZES;
BENCHMARK(BM_Fingerprint1GiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sum1GiB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The console report, and the mean real time of each run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) {
    if (!reporter.seconds.contains(a) || !reporter.seconds.contains(b)) return;
    std::printf("ratio %s / %s: %.3f\n", a.c_str(), b.c_str(), reporter.seconds[a] / reporter.seconds[b]);
  };
  for (const char* size : {"4096", "1048576", "67108864"}) {
    auto name = [size](const char* bench) { return std::string(bench) + "/" + size + "/min_time:2.000/real_time"; };
    ratio(name("BM_AtomicSave"), name("BM_PlainSave"));
    ratio(name("BM_AtomicSave"), name("BM_PlainSaveSyncDir"));
    ratio(name("BM_AtomicSaveExpected"), name("BM_PlainSave"));
  }
  ratio("BM_Fingerprint1GiB/iterations:5/real_time", "BM_Sha256sum1GiB/iterations:5/real_time");
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
