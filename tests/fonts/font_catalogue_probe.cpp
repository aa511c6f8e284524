// font_catalogue_probe: builds the installed-font catalogue and prints the list_system_fonts
// reply, or writes what read_system_font gives for one id. With folders, they are the font
// roots; without, the roots come from the environment as in the desktop app.
//
//   font_catalogue_probe list [FOLDER...]
//   font_catalogue_probe read ID OUTPUT [FOLDER...]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "src/fonts/system_fonts.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: font_catalogue_probe list [FOLDER...]\n"
               "       font_catalogue_probe read ID OUTPUT [FOLDER...]\n");
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "font_catalogue_probe: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::ignore_sigpipe();
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  const int first_folder = command == "read" ? 4 : 2;
  if ((command != "list" && command != "read") || argc < first_folder) return usage();

  std::vector<std::filesystem::path> folders(argv + first_folder, argv + argc);
  system_fonts::FontCatalogue& catalogue = system_fonts::font_catalogue();
  system_fonts::RootsProvider roots = system_fonts::font_roots;
  if (!folders.empty()) roots = [&folders] { return folders; };

  auto listed = system_fonts::list_system_fonts(catalogue, roots);
  if (!listed) return fail(listed.error().message);
  if (command == "list") {
    std::string text = base::json_compact(*listed) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  char* end = nullptr;
  const unsigned long id = std::strtoul(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || id > 0xFFFFFFFFul) return usage();
  auto bytes = system_fonts::read_system_font(catalogue, static_cast<std::uint32_t>(id));
  if (!bytes) return fail(bytes.error().message);
  auto written = base::atomic_write_file(argv[3], std::string_view(
      reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!written) return fail(written.error().message);
  return 0;
}
