#pragma once
// Paper matching: the paper settings of a print job from a PDF page size, preferring one of six
// standard papers. Sizes of pages are device-independent pixels (1/96 inch); sizes of paper are
// tenths of a millimetre, held as signed 16-bit values like the printer's settings record.

#include <array>
#include <cstdint>

#include "src/documents/print_native/print_failure.hpp"

namespace print_native {

// Which fields of PaperSettings are set.
inline constexpr std::uint32_t kFieldOrientation = 0x1;
inline constexpr std::uint32_t kFieldPaperSize = 0x2;
inline constexpr std::uint32_t kFieldPaperLength = 0x4;
inline constexpr std::uint32_t kFieldPaperWidth = 0x8;

inline constexpr std::int16_t kPortrait = 1;
inline constexpr std::int16_t kLandscape = 2;

// The paper code of a size given by its width and length rather than by a standard paper.
inline constexpr std::int16_t kUserPaper = 256;

inline constexpr const char* kUnsupportedPaperSize = "The document has an unsupported paper size.";

// The paper fields of a printer's settings record.
struct PaperSettings {
  std::uint32_t fields = 0;
  std::int16_t orientation = 0;
  std::int16_t paper_size = 0;    // a paper code
  std::int16_t paper_width = 0;   // the shorter side
  std::int16_t paper_length = 0;  // the longer side

  bool operator==(const PaperSettings&) const = default;
};

struct StandardPaper {
  std::int16_t code;
  const char* name;
  std::int16_t shorter;
  std::int16_t longer;
  const char* gtk_name;  // the toolkit's name of the same paper
};

// Scanned in this order; the first match wins.
inline constexpr std::array<StandardPaper, 6> kStandardPapers = {{
    {1, "Letter", 2159, 2794, "na_letter"},
    {5, "Legal", 2159, 3556, "na_legal"},
    {9, "A4", 2100, 2970, "iso_a4"},
    {8, "A3", 2970, 4200, "iso_a3"},
    {11, "A5", 1480, 2100, "iso_a5"},
    {3, "Tabloid", 2794, 4318, "na_ledger"},
}};

// A paper matches when both of its sides are within this many tenths of a millimetre.
inline constexpr int kPaperTolerance = 2;

// Sets the four paper fields of `settings` for a page of `width` x `height` device-independent
// pixels (single precision, as page sizes come): the computed width and length, the
// orientation (landscape only when wider than high), and the code of the first standard paper
// within the tolerance, else kUserPaper. A size that is not finite, not positive, or whose
// longer side exceeds 32767 tenths fails with kInvalidArgument and kUnsupportedPaperSize, and
// leaves `settings` as it was.
PrintStatus paper_for_page_size(PaperSettings& settings, float width, float height);

// Whether two paper settings stand for the same sheet: the same paper code and orientation,
// and sides within the tolerance. A page near a standard size suggests that paper with the
// page's own sides, while the toolkit gives the paper its exact ones.
bool same_paper(const PaperSettings& a, const PaperSettings& b);

// The code of the standard paper within the tolerance of these sides, or kUserPaper.
std::int16_t standard_paper_code(int shorter, int longer);

// The standard paper of a code, or null.
const StandardPaper* standard_paper(std::int16_t code);

}  // namespace print_native
