/*
 * Converts between the module's paper fields, in tenths of a millimetre, and GTK's paper sizes,
 * page setups and print settings. Tickets are built through paper_size_for, and paper_of goes the
 * other way, so that a paper the user chose can be compared with the one a page suggested. Both
 * directions use the same table of standard papers, which lets a standard paper keep its code on
 * the way there and back.
 */
#include "src/documents/print_native/print_tickets.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

namespace print_native {

PaperSizePtr paper_size_for(const PaperSettings& paper) {
  if (const StandardPaper* standard = standard_paper(paper.paper_size)) {
    return PaperSizePtr(gtk_paper_size_new(standard->gtk_name));
  }
  // A paper of 529 x 794 tenths is named "custom_529x794" and shown as "52.9 x 79.4 mm".
  // Whole-number division and remainder keep the shown text free of rounding.
  const std::string name = "custom_" + std::to_string(paper.paper_width) + "x" + std::to_string(paper.paper_length);
  const std::string shown = std::to_string(paper.paper_width / 10) + "." + std::to_string(paper.paper_width % 10) +
                            " x " + std::to_string(paper.paper_length / 10) + "." +
                            std::to_string(paper.paper_length % 10) + " mm";
  return PaperSizePtr(gtk_paper_size_new_custom(name.c_str(), shown.c_str(), paper.paper_width / 10.0,
                                                paper.paper_length / 10.0, GTK_UNIT_MM));
}

void apply_paper(GtkPageSetup* setup, const PaperSettings& paper) {
  PaperSizePtr size = paper_size_for(paper);
  gtk_page_setup_set_paper_size(setup, size.get());
  gtk_page_setup_set_orientation(setup, paper.orientation == kLandscape ? GTK_PAGE_ORIENTATION_LANDSCAPE
                                                                        : GTK_PAGE_ORIENTATION_PORTRAIT);
}

PaperSettings paper_of(GtkPageSetup* setup) {
  GtkPaperSize* size = gtk_page_setup_get_paper_size(setup);
  // Rounding to whole tenths removes floating-point noise, so 210 mm gives exactly 2100.
  const auto a = static_cast<int>(std::lround(gtk_paper_size_get_width(size, GTK_UNIT_MM) * 10.0));
  const auto b = static_cast<int>(std::lround(gtk_paper_size_get_height(size, GTK_UNIT_MM) * 10.0));
  PaperSettings paper;
  paper.fields = kFieldOrientation | kFieldPaperSize | kFieldPaperLength | kFieldPaperWidth;
  // The shorter side is stored as the width whatever way the paper is defined; the direction is
  // carried by the orientation alone.
  paper.paper_width = static_cast<std::int16_t>(std::min(a, b));
  paper.paper_length = static_cast<std::int16_t>(std::max(a, b));
  const GtkPageOrientation orientation = gtk_page_setup_get_orientation(setup);
  // The reversed orientations fold into the plain ones, as the fields know only two.
  paper.orientation = orientation == GTK_PAGE_ORIENTATION_LANDSCAPE || orientation == GTK_PAGE_ORIENTATION_REVERSE_LANDSCAPE
                          ? kLandscape
                          : kPortrait;
  // The 0 remains when a named paper is not in the table, as with "iso_b5".
  paper.paper_size = 0;
  if (gtk_paper_size_is_custom(size)) {
    paper.paper_size = kUserPaper;
  } else {
    const char* name = gtk_paper_size_get_name(size);
    for (const StandardPaper& standard : kStandardPapers) {
      if (name != nullptr && std::string_view(name) == standard.gtk_name) paper.paper_size = standard.code;
    }
  }
  return paper;
}

PrintResult<PrintTicket> devmode_to_print_ticket(GtkPrinter* printer, const PaperSettings& paper, TicketScope scope) {
  PrintTicket ticket;
  ticket.scope = scope;
  // A page ticket fills only page and a job ticket only settings, so callers must read the member
  // that fits the scope. The printer is not used for a page.
  if (scope == TicketScope::Page) {
    ticket.page = adopt(gtk_page_setup_new());
    apply_paper(ticket.page.get(), paper);
    return ticket;
  }
  ticket.settings = adopt(gtk_print_settings_new());
  GtkPrintSettings* settings = ticket.settings.get();
  if (printer != nullptr) gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
  PaperSizePtr size = paper_size_for(paper);
  gtk_print_settings_set_paper_size(settings, size.get());
  gtk_print_settings_set_orientation(settings, paper.orientation == kLandscape ? GTK_PAGE_ORIENTATION_LANDSCAPE
                                                                              : GTK_PAGE_ORIENTATION_PORTRAIT);
  return ticket;
}

}  // namespace print_native
