#pragma once
// PDFs for the printing tests: pages drawn with cairo (each filled black edge to edge, so where
// a page lands on a sheet can be measured), and small hand-written files for the cases cairo
// cannot make (no pages, a password).

#include <cairo-pdf.h>
#include <cairo.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace print_native::testing {

// Pages of the given sizes in points, each filled black.
inline std::string black_pages_pdf(const std::vector<std::pair<double, double>>& sizes) {
  std::string out;
  auto write = +[](void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(write, &out, sizes.at(0).first, sizes.at(0).second);
  cairo_t* cr = cairo_create(surface);
  for (const auto& [w, h] : sizes) {
    cairo_pdf_surface_set_size(surface, w, h);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

// A PDF of numbered objects (1 is the catalogue) with a correct cross-reference table, and a
// comment line of `padding` bytes (at least 2) after its header.
inline std::string handwritten_pdf(const std::vector<std::string>& objects, const std::string& trailer_extra = "",
                                   std::size_t padding = 0) {
  std::string body;
  std::vector<std::size_t> offsets;
  const std::string header = "%PDF-1.4\n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(header.size() + padding + body.size());
    body += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = header.size() + padding + body.size();
  body += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    body += line;
  }
  body += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailer_extra +
          " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::string out;
  out.reserve(header.size() + padding + body.size());
  out += header;
  if (padding >= 2) {
    out += '%';
    out.append(padding - 2, 'x');
    out += '\n';
  }
  out += body;
  return out;
}

// A one-page PDF of exactly `total` bytes, most of them a comment.
inline std::string sized_pdf(std::size_t total) {
  const std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
  const std::string small = handwritten_pdf(objects, "", 2);
  const std::size_t small_xref = std::stoul(small.substr(small.rfind("startxref\n") + 10));
  // Padding grows the file by itself and the cross-reference offset written at the end by some
  // digits.
  std::size_t padding = total - small.size() + 2;
  const std::size_t digits = std::to_string(small_xref + padding - 2).size() - std::to_string(small_xref).size();
  padding -= digits;
  return handwritten_pdf(objects, "", padding);
}

inline std::string no_pages_pdf() {
  return handwritten_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"});
}

// Encrypted with a user password that is not empty: it cannot be opened without one.
inline std::string password_pdf() {
  const std::string key(64, 'a');
  return handwritten_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
       "<< /Filter /Standard /V 1 /R 2 /O <" + key + "> /U <" + key + "> /P -4 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"},
      "/Encrypt 3 0 R /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]");
}

}  // namespace print_native::testing
