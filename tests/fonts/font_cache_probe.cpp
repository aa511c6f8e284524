// font_cache_probe: one cache hit of the downloadable-font cache, as a program of its own for
// the benchmark: reads a cached font file and proves its size and SHA-256, then prints the
// digest and the size. Exits 1 when the file is not a hit.
//
//   font_cache_probe FILE SHA256 SIZE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/fonts/font_cache.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: font_cache_probe FILE SHA256 SIZE\n");
    return 2;
  }
  const std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
  auto bytes = font_downloads::read_cached_font_file(argv[1], argv[2], true, size, size);
  if (!bytes) {
    std::fprintf(stderr, "font_cache_probe: %s is not a cache hit\n", argv[1]);
    return 1;
  }
  std::printf("%s  %zu\n", argv[2], bytes->size());
  return 0;
}
