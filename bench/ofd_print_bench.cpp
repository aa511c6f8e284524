// Printing 20 page images on the default queue of a private cupsd, once with one copy and once
// with three: the time from the start of printing until the queue's backend has the whole job,
// and the size of the job's document (what the spooler holds). The pages of later copies show
// the images of the first, so the document must not grow with the copies.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "base/test_support.hpp"
#include "packages/ofd-host/native/src/fake_print_device.hpp"
#include "packages/ofd-host/native/src/print_device_cups.hpp"
#include "tests/support/private_cupsd.hpp"

namespace {

using namespace std::chrono_literals;

// A page as an editor renders it at 150 dpi: mostly paper, lines of "text", one picture.
std::vector<std::uint8_t> page_pixels(std::uint32_t width, std::uint32_t height, unsigned seed) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 0xFF);
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
      const bool text = y > 150 && y < 1500 && (y / 12) % 3 == 0 && x > 120 && x < width - 120 && random() % 3 == 0;
      const bool picture = y > 1550 && y < 1700 && x > 120 && x < 700;
      if (text) p[0] = p[1] = p[2] = 0x20;
      if (picture) {
        p[0] = static_cast<std::uint8_t>(x + seed);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(random());
      }
    }
  }
  return rgba;
}

}  // namespace

int main() {
  auto cupsd = tests_support::PrivateCupsd::start();
  if (!cupsd) {
    std::printf("ofd_print: no private cupsd (%s), skipped\n", cupsd.error().message.c_str());
    return 0;
  }
  base::testing::TempDir dir;
  std::vector<ofd::PrintPage> pages;
  for (unsigned i = 0; i < 20; ++i) {
    const auto path = dir / ("page-" + std::to_string(i) + ".png");
    if (!ofd::write_png(path, 1240, 1754, page_pixels(1240, 1754, i))) return 1;
    pages.push_back({path});
  }
  auto device = ofd::make_cups_print_device();
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  struct Outcome {
    double seconds;
    std::uintmax_t bytes;
  };
  auto print = [&](std::uint32_t copies) -> std::optional<Outcome> {
    const std::size_t before = (*cupsd)->jobs().size();
    const auto start = std::chrono::steady_clock::now();
    auto job = ofd::print_pages(*device, "bench", pages, copies, cancel);
    if (!job) {
      std::printf("ofd_print: printing failed: %s\n", job.error().message.c_str());
      return std::nullopt;
    }
    const auto captured = (*cupsd)->wait_for_jobs(before + 1, 300s);
    if (captured.size() <= before) return std::nullopt;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return Outcome{elapsed.count(), std::filesystem::file_size(captured.back())};
  };
  print(1);  // warm-up: the server's first job
  const auto one = print(1);
  const auto three = print(3);
  if (!one || !three) return 1;
  std::printf("ofd_print: 20 pages x 1 copy: %.2f s, job document %.1f KiB\n", one->seconds, one->bytes / 1024.0);
  std::printf("ofd_print: 20 pages x 3 copies: %.2f s, job document %.1f KiB\n", three->seconds,
              three->bytes / 1024.0);
  std::printf("ofd_print: 3 copies against 1: time %.2fx, document size %.3fx\n", three->seconds / one->seconds,
              static_cast<double>(three->bytes) / static_cast<double>(one->bytes));
  return 0;
}
