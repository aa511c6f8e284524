// tarnwell-embed: the build step that compiles the web application and the default window
// icon into the program.
//
//   tarnwell-embed assets DIST OUT.cpp OUT.bin FUNCTION [QUALITY]
//   tarnwell-embed icon ICON.png OUT.cpp

#include <cstdio>
#include <string>
#include <string_view>

#include "base/atomic_file.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "tools/embed/embedder.hpp"

namespace {

// Returns the exit status, so main can report an error and leave in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "tarnwell-embed: %s\n", text.c_str());
  return 1;
}


}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "assets" && (argc == 6 || argc == 7)) {
    config::BrotliSettings settings;
    if (argc == 7) {
      try {
        // std::stoi throws both for text without a number and for a value too large for int; the
        // catch gives both the same message as the range check.
        settings.quality = std::stoi(argv[6]);
      } catch (...) {
        return fail("quality must be a number from 0 to 11");
      }
      if (settings.quality < 0 || settings.quality > 11) return fail("quality must be a number from 0 to 11");
    }
    auto files = embed::collect_dist(argv[2]);
    if (!files) return fail(files.error().message);
    // The path ends up in the generated .incbin line, so it is made absolute to hold whatever
    // folder the assembler runs in.
    std::filesystem::path blob = std::filesystem::absolute(argv[4]);
    auto out = embed::generate_assets(*files, settings, blob, argv[5]);
    if (!out) return fail(out.error().message);
    // A view into out, which must stay alive until the write is done.
    std::string_view blob_bytes(reinterpret_cast<const char*>(out->blob.data()), out->blob.size());
    // The blob is written before the source that includes it, so a failure here leaves no new
    // source pointing at a missing blob.
    if (auto st = base::atomic_write_file(blob, blob_bytes); !st) return fail(st.error().message);
    if (auto st = base::atomic_write_file(argv[3], out->source); !st) return fail(st.error().message);
    return 0;
  }
  if (mode == "icon" && argc == 4) {
    auto source = embed::generate_icon(argv[2]);
    if (!source) return fail(source.error().message);
    if (auto st = base::atomic_write_file(argv[3], *source); !st) return fail(st.error().message);
    return 0;
  }
  return fail("usage: tarnwell-embed assets DIST OUT.cpp OUT.bin FUNCTION [QUALITY] | icon ICON.png OUT.cpp");
}
