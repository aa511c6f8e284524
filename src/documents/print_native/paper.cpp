/*
 * Turns a page size into paper settings and compares such settings. paper_for_page_size validates
 * and converts the size, then has standard_paper_code look for a match; same_paper applies the
 * same tolerance to two finished records. Sides are kept shorter first, with the direction held
 * apart in the orientation.
 */
#include "src/documents/print_native/paper.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace print_native {

namespace {

// Device-independent pixels to tenths of a millimetre, in single precision.
float tenths(float dips) { return dips * 254.0f / 96.0f; }

// Rounded to the nearest integer, halves away from zero.
std::int16_t rounded(float value) { return static_cast<std::int16_t>(std::lround(value)); }

}  // namespace

std::int16_t standard_paper_code(int shorter, int longer) {
  for (const StandardPaper& paper : kStandardPapers) {
    if (std::abs(paper.shorter - shorter) <= kPaperTolerance && std::abs(paper.longer - longer) <= kPaperTolerance) {
      return paper.code;
    }
  }
  return kUserPaper;
}

bool same_paper(const PaperSettings& a, const PaperSettings& b) {
  return a.paper_size == b.paper_size && a.orientation == b.orientation &&
         std::abs(a.paper_width - b.paper_width) <= kPaperTolerance &&
         std::abs(a.paper_length - b.paper_length) <= kPaperTolerance;
}

const StandardPaper* standard_paper(std::int16_t code) {
  for (const StandardPaper& paper : kStandardPapers) {
    if (paper.code == code) return &paper;
  }
  return nullptr;
}

PrintStatus paper_for_page_size(PaperSettings& settings, float width, float height) {
  if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0.0f) || !(height > 0.0f)) {
    return raise(kInvalidArgument, kUnsupportedPaperSize);
  }
  // For 816 x 1056 pixels this gives 1056 * 254 / 96 = 2794 tenths.
  const float longer = tenths(std::max(width, height));
  // Checking the longer side covers both, so the casts to 16 bits stay in range. It comes before
  // the first write, which keeps a refused size from changing the settings.
  if (longer > 32767.0f) return raise(kInvalidArgument, kUnsupportedPaperSize);
  settings.fields |= kFieldOrientation | kFieldPaperSize | kFieldPaperLength | kFieldPaperWidth;
  settings.paper_width = rounded(tenths(std::min(width, height)));
  settings.paper_length = rounded(longer);
  // Taken from the original arguments, because the sorted sides no longer tell which way the page
  // lies.
  settings.orientation = width > height ? kLandscape : kPortrait;
  settings.paper_size = standard_paper_code(settings.paper_width, settings.paper_length);
  return {};
}

}  // namespace print_native
