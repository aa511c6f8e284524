/*
 * Checks the print module without a display: the C entry is driven into failures that come before
 * any dialog, and the drawing path runs through export_pdf into a file in a temporary directory.
 * The exported PDF is loaded again, its page sizes are compared, and its pages are rendered to
 * pixels to find the black area, which shows scale and position together. Page sizes given to the
 * test PDFs are in points, while page_size answers in pixels at 96 per inch, so the expected sizes
 * are larger by 96 / 72.
 */
#include "src/documents/print_native/print_native.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>

#include "base/test_support.hpp"
#include "src/documents/print_native/pdf_document.hpp"
#include "src/documents/print_native/print_pdf.hpp"
#include "src/documents/print_native/print_tickets.hpp"
#include "src/documents/print_native/test_pdfs.hpp"

namespace print_native {
namespace {

struct EntryResult {
  int32_t status;
  std::string message;
};

// The buffer starts full of NULs and the message is read up to the first one, so a call that
// writes nothing gives an empty message.
EntryResult print(const std::string& pdf, std::size_t buffer_size = 2048) {
  std::string buffer(buffer_size, '\0');
  const int32_t status = native_print_pdf(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size(), "Title", 0,
                                          buffer.data(), buffer.size());
  return {status, std::string(buffer.c_str())};
}

// This process never opens a display: every failure below comes before the dialog would.
TEST(NativePrintEntry, FailuresBeforeTheDialogBecomeTexts) {
  EntryResult r = print("%PDF-");
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(r.message.starts_with("Native printing failed (0x80004005): ")) << r.message;
  EXPECT_GT(r.message.size(), std::string("Native printing failed (0x80004005): ").size()) << "the loader's text";

  r = print(testing::no_pages_pdf());
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.message, "Native printing failed (0x80070057): The PDF has no pages.");

  r = print(testing::password_pdf());
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(r.message.starts_with("Native printing failed (0x8007052b): ")) << r.message;

  // A sound Letter page passes the loader, so this case reaches the display check that follows
  // loading.
  r = print(testing::black_pages_pdf({{612, 792}}));
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.message, "Native printing failed (0x80004005): No display is available for the print dialog.");

  // A message longer than the buffer is cut to its size - 1 bytes.
  r = print(testing::no_pages_pdf(), 12);
  // The 11 characters and their NUL fill the 12 bytes exactly.
  EXPECT_EQ(r.message, "Native prin");
}

TEST(LoadPdf, ReadsTheBytesInPlaceOnAWorker) {
  const std::string pdf = testing::black_pages_pdf({{612, 792}, {792, 612}, {100, 50}});
  auto document = load_pdf(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size());
  ASSERT_TRUE(document) << document.error().text;
  EXPECT_EQ(poppler_document_get_n_pages(document->get()), 3);
  // Page numbers start at 0, so this is the 792 x 612 point page: 792 * 96 / 72 = 1056 and 612 *
  // 96 / 72 = 816.
  auto page = document_page(document->get(), 1);
  ASSERT_TRUE(page);
  PageSize size = page_size(page->get());
  EXPECT_FLOAT_EQ(size.width, 1056);
  EXPECT_FLOAT_EQ(size.height, 816);
  // With three pages the last index is 2, so 3 is the first one out of range and must give an
  // error.
  EXPECT_FALSE(document_page(document->get(), 3));

  auto damaged = load_pdf(reinterpret_cast<const std::uint8_t*>("%PDF-1.7 x"), 10);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, kUnspecifiedFailure);
  EXPECT_FALSE(damaged.error().text.empty());
}

TEST(PrintTickets, JobAndPageTicketsAreSeparateAndCarryThePaper) {
  PaperSettings letter_landscape;
  // At 96 pixels per inch this is 11 x 8.5 inches, which is Letter lying on its side.
  ASSERT_TRUE(paper_for_page_size(letter_landscape, 1056, 816));
  auto job = devmode_to_print_ticket(nullptr, letter_landscape, TicketScope::Job);
  auto page = devmode_to_print_ticket(nullptr, letter_landscape, TicketScope::Page);
  auto page_again = devmode_to_print_ticket(nullptr, letter_landscape, TicketScope::Page);
  ASSERT_TRUE(job && page && page_again);
  ASSERT_TRUE(job->settings);
  EXPECT_FALSE(job->page);
  ASSERT_TRUE(page->page);
  // Two calls must not share one setup object, or a change to one page's paper would reach another
  // page.
  EXPECT_NE(page->page.get(), page_again->page.get());
  EXPECT_STREQ(gtk_paper_size_get_name(gtk_print_settings_get_paper_size(job->settings.get())), "na_letter");
  EXPECT_EQ(gtk_print_settings_get_orientation(job->settings.get()), GTK_PAGE_ORIENTATION_LANDSCAPE);
  EXPECT_EQ(paper_of(page->page.get()), letter_landscape) << "a page setup stands for the same paper";

  PaperSettings custom;
  // 200 x 300 pixels are about 52.9 x 79.4 mm, which no standard paper matches, so the ticket has
  // to carry a custom size.
  ASSERT_TRUE(paper_for_page_size(custom, 200, 300));
  auto custom_page = devmode_to_print_ticket(nullptr, custom, TicketScope::Page);
  ASSERT_TRUE(custom_page);
  EXPECT_TRUE(gtk_paper_size_is_custom(gtk_page_setup_get_paper_size(custom_page->page.get())));
  // The way back from the toolkit's millimetres must give the same tenths and the same code,
  // because the job compares papers in this form.
  EXPECT_EQ(paper_of(custom_page->page.get()), custom);

  GObjectPtr<GtkPageSetup> b5 = adopt(gtk_page_setup_new());
  PaperSizePtr b5_size(gtk_paper_size_new("iso_b5"));
  gtk_page_setup_set_paper_size(b5.get(), b5_size.get());
  EXPECT_EQ(paper_of(b5.get()).paper_size, 0) << "a named paper outside the table";
}

// The black area of a page rendered at 1 pixel per point: left, top, right, bottom.
std::array<int, 4> black_box(PopplerPage* page) {
  double w = 0, h = 0;
  // The size comes in points, and one pixel per point makes the results below readable as points
  // too.
  poppler_page_get_size(page, &w, &h);
  const int width = static_cast<int>(w + 0.5), height = static_cast<int>(h + 0.5);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  poppler_page_render(page, cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  // The box starts inside out, so the first dark pixel sets all four sides. A page without a dark
  // pixel returns it unchanged, with right and bottom at -1.
  std::array<int, 4> box = {width, height, -1, -1};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The top byte of an RGB24 pixel is unused and is masked off. For a grey pixel the
      // comparison then works as a brightness limit, so the lighter pixels of a smoothed edge do
      // not widen the box.
      const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xffffff;
      if (pixel > 0x404040) continue;
      // Right and bottom lie one past the last dark pixel, so a page that is black to its edges
      // ends at its full width and height.
      box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
    }
  }
  cairo_surface_destroy(surface);
  return box;
}

// The file's bytes go into the caller's string, not a local one, so that they can outlive the
// returned document. Callers declare the string before the document, which destroys the document
// first. A failed load is reported here and gives an empty document.
PdfDocument read_back(const std::filesystem::path& file, std::string& keep) {
  std::ifstream in(file, std::ios::binary);
  keep.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto document = load_pdf(reinterpret_cast<const std::uint8_t*>(keep.data()), keep.size());
  EXPECT_TRUE(document) << document.error().text;
  return document ? std::move(*document) : PdfDocument();
}

TEST(ExportPdf, LetterOnA4KeepsThePagesAndCentresThem) {
  base::testing::TempDir dir;
  const std::string pdf = testing::black_pages_pdf({{612, 792}, {612, 792}, {612, 792}});
  PaperSettings a4;
  // These pixels are 210 x 297 mm. A4 is not the paper that the first Letter page suggests, so the
  // job stays out of per-page mode and each sheet is A4.
  ASSERT_TRUE(paper_for_page_size(a4, 793.7f, 1122.5f));
  ASSERT_TRUE(export_pdf(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size(), "Letter", a4, dir / "a4.pdf"));
  std::string bytes;
  PdfDocument out = read_back(dir / "a4.pdf", bytes);
  ASSERT_TRUE(out);
  ASSERT_EQ(poppler_document_get_n_pages(out.get()), 3);
  for (int i = 0; i < 3; ++i) {
    auto page = document_page(out.get(), i);
    ASSERT_TRUE(page);
    PageSize size = page_size(page->get());
    EXPECT_NEAR(size.width, 793.7, 0.5);
    EXPECT_NEAR(size.height, 1122.5, 0.5);
    // Shrunk by 595.3 / 612 to the sheet's width, with equal space above and below.
    auto [left, top, right, bottom] = black_box(page->get());
    EXPECT_LE(left, 1);
    EXPECT_GE(right, 594);
    // The shrunk page is 792 * 0.973 = 770 points high on a sheet of 842, which leaves about 72,
    // or 36 on each side.
    EXPECT_NEAR(top, 36, 2);
    EXPECT_NEAR(842 - bottom, top, 1);
  }
}

// Kept paper gives each page its own, filling it. A first page near A4 (595 x 842 points, 2099 x
// 2970 tenths) suggests A4, which the toolkit holds as 2100 x 2970: the job still counts that as
// the suggested paper, so later pages get their own too.
TEST(ExportPdf, KeptPaperGivesEachPageItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> pages;  // points
    std::vector<std::pair<double, double>> sheets;  // the printed pages, in pixels at 96 dpi
  };
  const Case cases[] = {
      {"Letter landscape first", {{792, 612}, {612, 792}, {100, 50}}, {{1056, 816}, {816, 1056}, {133.3, 66.7}}},
      {"near A4 first", {{595, 842}, {842, 595}, {612, 792}}, {{793.7, 1122.5}, {1122.5, 793.7}, {816, 1056}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    const std::string pdf = testing::black_pages_pdf(c.pages);
    // Without a chosen paper the job starts with the one that page 0 suggests, which turns
    // per-page mode on.
    ASSERT_TRUE(export_pdf(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size(), "", std::nullopt,
                           dir / "own.pdf"));
    std::string bytes;
    PdfDocument out = read_back(dir / "own.pdf", bytes);
    ASSERT_TRUE(out);
    ASSERT_EQ(poppler_document_get_n_pages(out.get()), static_cast<int>(c.sheets.size()));
    for (int i = 0; i < static_cast<int>(c.sheets.size()); ++i) {
      auto page = document_page(out.get(), i);
      ASSERT_TRUE(page);
      PageSize size = page_size(page->get());
      EXPECT_NEAR(size.width, c.sheets[i].first, 0.5) << i;
      EXPECT_NEAR(size.height, c.sheets[i].second, 0.5) << i;
      auto [left, top, right, bottom] = black_box(page->get());
      // A portrait Letter page on a landscape Letter sheet would be scaled by 612 / 792 = 0.77 and
      // start about 160 points from the left, so a wrong sheet shows up clearly here.
      EXPECT_LE(left + top, 1) << i << ": the page is not shrunk onto another paper";
    }
  }
}

TEST(ExportPdf, APageTooLargeForAnyPaperFailsTheJob) {
  base::testing::TempDir dir;
  // Page 2 is 12,385 device-independent pixels long (9288.75 points): it fails in per-page mode.
  const std::string pdf = testing::black_pages_pdf({{612, 792}, {612, 9288.75}});
  // Page 1 is plain Letter, so the job starts normally and the failure arises inside the page
  // setup handler. It must still come back as the handler's own code and text.
  auto r = export_pdf(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size(), "", std::nullopt, dir / "x.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(failure_message(r.error()), "Native printing failed (0x80070057): The document has an unsupported paper size.");
}

}  // namespace
}  // namespace print_native
