// The print path without a dialog, for benchmarks and by hand:
//   print_export_probe make PAGES FILE         a PDF of PAGES US Letter pages of text and shapes
//   print_export_probe export IN OUT [PAPER]   IN printed into the PDF file OUT; PAPER is a paper
//                                              code (9 for A4), else each page keeps its own paper
#include <cairo-pdf.h>
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "src/documents/print_native/print_pdf.hpp"

namespace {

// Produces a repeatable PDF or sends an existing one through the print export, and tells the
// outcome by exit code. main picks one of two independent paths from the first word and the
// argument count: make draws its pages with cairo straight into the file, while export_file loads
// the whole input into memory before print_native gets it. A failed export ends with 1; wrong
// usage or an unknown paper code ends with 2.
int make(int pages, const char* file) {
  cairo_surface_t* surface = cairo_pdf_surface_create(file, 612, 792);
  cairo_t* cr = cairo_create(surface);
  for (int p = 0; p < pages; ++p) {
    cairo_set_source_rgb(cr, 0.2, 0.3, 0.8);
    cairo_rectangle(cr, 36, 36, 540, 60);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    for (int line = 0; line < 55; ++line) {
      std::string text = "Page " + std::to_string(p + 1) + ", line " + std::to_string(line + 1) +
                         ": the quick brown fox jumps over the lazy dog 0123456789.";
      // Baselines run from 120 to 120 + 54 * 11.5 = 741 points, which keeps the last line above
      // the circles, whose tops lie at 760 - 12 = 748.
      cairo_move_to(cr, 54, 120 + line * 11.5);
      cairo_show_text(cr, text.c_str());
    }
    for (int i = 0; i < 20; ++i) {
      cairo_set_source_rgba(cr, i / 20.0, 0.5, 1 - i / 20.0, 0.5);
      cairo_arc(cr, 100 + i * 22, 760, 12, 0, 6.283);
      cairo_fill(cr);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // The PDF is completed when the surface's last reference goes; cr held one as well, so both have
  // to be released before the file can be read.
  cairo_surface_destroy(surface);
  return 0;
}

int export_file(const char* in, const char* out, const char* paper_code) {
  std::ifstream stream(in, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  std::optional<print_native::PaperSettings> paper;
  if (paper_code != nullptr) {
    // atoi turns a word that is no number into 0, so "A4" is looked up as code 0, not as 9.
    const print_native::StandardPaper* standard = print_native::standard_paper(static_cast<std::int16_t>(std::atoi(paper_code)));
    if (standard == nullptr) {
      std::fprintf(stderr, "print_export_probe: unknown paper code %s\n", paper_code);
      return 2;
    }
    paper = print_native::PaperSettings{0xf, print_native::kPortrait, standard->code, standard->shorter, standard->longer};
  }
  auto done = print_native::export_pdf(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), "probe",
                                       paper, out);
  if (!done) {
    std::fprintf(stderr, "print_export_probe: %s\n", print_native::failure_message(done.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "make" && argc == 4) return make(std::atoi(argv[2]), argv[3]);
  // argc counts the program's own name: 4 means IN and OUT alone, and the null paper code then
  // leaves the paper setting empty.
  if (command == "export" && (argc == 4 || argc == 5)) return export_file(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  std::fprintf(stderr, "usage: print_export_probe make PAGES FILE | export IN OUT [PAPER]\n");
  return 2;
}
