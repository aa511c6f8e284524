/*
 * Tests the arithmetic between a PDF page and a sheet of paper: choosing a paper, comparing two
 * settings, scaling and centring, and also the wording of print failures. The cases need no
 * printer or document, just numbers and short strings. Many sit on either side of a limit, such as
 * two and three tenths from a standard paper. The dips helper inverts the conversion under test,
 * so a case can be written in the units of the paper table.
 */
#include "src/documents/print_native/paper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/documents/print_native/page_fit.hpp"

namespace print_native {
namespace {

// Tenths of a millimetre to device-independent pixels.
float dips(double tenths) { return static_cast<float>(tenths * 96.0 / 254.0); }

TEST(PaperForPageSize, MatchesStandardPapersOrComputesTheSize) {
  struct Case {
    float w, h;
    std::int16_t code, orientation, width, length;
  };
  // Rounding shows in the sizes without a standard paper: 200 pixels are 529.17 tenths and become
  // 529, while 100 are 264.58 and become 265. The longest one, 12384, is exactly 32766.
  const Case cases[] = {
      {816, 1056, 1, kPortrait, 2159, 2794},          // US Letter
      {1056, 816, 1, kLandscape, 2159, 2794},         // the same, wider than high
      {793.7f, 1122.5f, 9, kPortrait, 2100, 2970},    // A4
      {dips(2159), dips(3556), 5, kPortrait, 2159, 3556},
      {dips(4200), dips(2970), 8, kLandscape, 2970, 4200},
      {dips(1480), dips(2100), 11, kPortrait, 1480, 2100},
      {dips(2794), dips(4318), 3, kPortrait, 2794, 4318},
      {dips(2161), dips(2796), 1, kPortrait, 2161, 2796},        // 2 tenths over Letter: still Letter
      {dips(2162), dips(2797), kUserPaper, kPortrait, 2162, 2797},  // 3 tenths over: its own size
      {dips(2157), dips(2792), 1, kPortrait, 2157, 2792},        // 2 tenths under
      {200, 200, kUserPaper, kPortrait, 529, 529},               // square: portrait
      {100, 12384, kUserPaper, kPortrait, 265, 32766},           // the longest side that fits
  };
  for (const Case& c : cases) {
    PaperSettings s;
    s.fields = 0x100;  // other fields stay
    ASSERT_TRUE(paper_for_page_size(s, c.w, c.h)) << c.w << "x" << c.h;
    EXPECT_EQ(s.fields, 0x100u | kFieldOrientation | kFieldPaperSize | kFieldPaperLength | kFieldPaperWidth);
    EXPECT_EQ(s.paper_size, c.code) << c.w << "x" << c.h;
    EXPECT_EQ(s.orientation, c.orientation) << c.w << "x" << c.h;
    EXPECT_EQ(s.paper_width, c.width) << c.w << "x" << c.h;
    EXPECT_EQ(s.paper_length, c.length) << c.w << "x" << c.h;
  }
}

// A job keeps the paper that the first page suggested when the page setup stands for the same
// sheet, though the toolkit gives a standard paper its exact sides.
TEST(SamePaper, CodeAndOrientationWithSidesWithinTheTolerance) {
  PaperSettings a4_page;
  // 595 points are 2099.03 tenths and round to 2099, one short of A4's 2100, so the page gets the
  // A4 code but keeps its own width.
  ASSERT_TRUE(paper_for_page_size(a4_page, 595 * 96.0f / 72, 842 * 96.0f / 72));  // 595 x 842 pt
  ASSERT_EQ(a4_page.paper_size, 9);
  ASSERT_EQ(a4_page.paper_width, 2099);
  const PaperSettings a4{a4_page.fields, kPortrait, 9, 2100, 2970};
  struct Case {
    PaperSettings other;
    bool same;
  };
  // Sides are measured from the page's 2099 x 2970, not from the exact A4: 2101 x 2972 is two
  // tenths off on each side and passes, while a length of 2967 is three off. The last four cases
  // differ in orientation or code, and the first three of those have sides that would pass.
  const Case cases[] = {
      {a4, true},
      {{a4.fields, kPortrait, 9, 2101, 2972}, true},
      {{a4.fields, kPortrait, 9, 2102, 2970}, false},  // 3 tenths from the page
      {{a4.fields, kPortrait, 9, 2099, 2967}, false},
      {{a4.fields, kLandscape, 9, 2100, 2970}, false},
      {{a4.fields, kPortrait, kUserPaper, 2100, 2970}, false},
      {{a4.fields, kPortrait, 0, 2100, 2970}, false},
      {{a4.fields, kPortrait, 1, 2159, 2794}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_paper(c.other, a4_page), c.same) << c.other.paper_size << " " << c.other.orientation << " "
                                                     << c.other.paper_width << "x" << c.other.paper_length;
    // The comparison must give the same answer with its arguments swapped.
    EXPECT_EQ(same_paper(a4_page, c.other), c.same);
  }
}

TEST(PaperForPageSize, RefusesSizesItCannotExpress) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 12385 pixels are about 32768.6 tenths, just past the largest signed 16-bit value. It is tried
  // as width and as height, since either can be the longer side.
  const std::pair<float, float> sizes[] = {{100, 12385}, {12385, 100}, {0, 100}, {100, 0}, {-816, 1056},
                                           {816, -1}, {inf, 100}, {100, inf}, {nan, 100}, {100, nan}};
  for (const auto& [w, h] : sizes) {
    // Each field starts with a value unlike its default, so a partial write before the failure
    // would show.
    PaperSettings s{0x100, 7, 8, 9, 10};
    auto r = paper_for_page_size(s, w, h);
    ASSERT_FALSE(r) << w << "x" << h;
    EXPECT_EQ(r.error().code, kInvalidArgument);
    EXPECT_EQ(r.error().text, "The document has an unsupported paper size.");
    EXPECT_EQ(s, (PaperSettings{0x100, 7, 8, 9, 10})) << "left as it was";
  }
}

TEST(FitPage, ShrinksToTheSheetAndCentres) {
  // US Letter on A4, in device-independent pixels.
  PagePlacement p = fit_page(794, 1123, 816, 1056);
  // The width ratio, about 0.973, is smaller than the height ratio, about 1.063, so the width
  // fills the sheet and the spare height is split into two offsets of about 47.7.
  EXPECT_NEAR(p.scale, 794.0 / 816.0, 1e-9);
  EXPECT_NEAR(p.x, 0.0, 1e-9);
  EXPECT_NEAR(p.y, (1123 - p.scale * 1056) / 2, 1e-9);
  EXPECT_NEAR(p.y + p.scale * 1056 + p.y, 1123, 1e-9) << "equal top and bottom offsets";
  // Smaller than the sheet: its own size, centred.
  p = fit_page(794, 1123, 100, 50);
  // Both ratios are above 1, so the cap keeps the page at its own size. The offsets are (794 -
  // 100) / 2 = 347 and (1123 - 50) / 2 = 536.5.
  EXPECT_EQ(p.scale, 1.0);
  EXPECT_EQ(p.x, 347.0);
  EXPECT_EQ(p.y, 536.5);
  // Landscape page on a portrait sheet: the width decides.
  p = fit_page(794, 1123, 1123, 794);
  EXPECT_NEAR(p.scale, 794.0 / 1123.0, 1e-9);
  EXPECT_NEAR(p.x, 0.0, 1e-9);
}

TEST(PrintFailure, EntryTextsAndBoundedBuffer) {
  EXPECT_EQ(failure_message({kInvalidArgument, "The PDF has no pages."}),
            "Native printing failed (0x80070057): The PDF has no pages.");
  // This code has no description of its own, so nothing follows the colon; the next one falls back
  // to its description.
  EXPECT_EQ(failure_message({0x8007000d, ""}), "Native printing failed (0x8007000d): ");
  EXPECT_EQ(failure_message({kUnspecifiedFailure, ""}), "Native printing failed (0x80004005): Unspecified error");
  // Running out of memory replaces the whole message, prefix and given text included.
  EXPECT_EQ(failure_message({kOutOfMemory, "ignored"}), "std::bad_alloc");

  char buffer[8];
  // Filled with a visible character so that a missing terminator would show in the comparison.
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  // Eight bytes hold seven characters and the terminator.
  write_message(buffer, sizeof buffer, "a longer message");
  EXPECT_STREQ(buffer, "a longe");
  write_message(buffer, sizeof buffer, "short");
  EXPECT_STREQ(buffer, "short");
  buffer[0] = 'x';
  // With a size of zero not even a terminator may be written.
  write_message(buffer, 0, "nothing");
  EXPECT_EQ(buffer[0], 'x');
  // Passes by returning without touching the null pointer.
  write_message(nullptr, 8, "nothing");
}

}  // namespace
}  // namespace print_native
