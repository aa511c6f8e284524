#pragma once
// Print tickets: the paper settings of a job or of one page in the toolkit's form. A job ticket
// is the job's print settings (printer, paper, orientation); a page ticket is one page's setup
// (paper and orientation). Main thread only.

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <memory>

#include "src/documents/print_native/gobject_ptr.hpp"
#include "src/documents/print_native/paper.hpp"

namespace print_native {

enum class TicketScope { Page = 0, Job = 2 };

struct PrintTicket {
  TicketScope scope = TicketScope::Page;
  GObjectPtr<GtkPageSetup> page;          // page scope
  GObjectPtr<GtkPrintSettings> settings;  // job scope
};

// A new ticket for `printer` (may be null: no printer named) from the paper fields. Each call
// gives a ticket of its own.
PrintResult<PrintTicket> devmode_to_print_ticket(GtkPrinter* printer, const PaperSettings& paper, TicketScope scope);

struct PaperSizeFree {
  void operator()(GtkPaperSize* size) const {
    if (size != nullptr) gtk_paper_size_free(size);
  }
};
using PaperSizePtr = std::unique_ptr<GtkPaperSize, PaperSizeFree>;

// The toolkit's paper for the paper fields: a standard paper by its name, any other size as a
// custom paper of the computed width and length.
PaperSizePtr paper_size_for(const PaperSettings& paper);

// Applies the paper and orientation of the fields to a page setup.
void apply_paper(GtkPageSetup* setup, const PaperSettings& paper);

// The paper fields that a page setup stands for: its paper's sides in tenths of a millimetre,
// its orientation, and the code of its paper (a standard paper by name, kUserPaper for a custom
// size, 0 for any other named paper).
PaperSettings paper_of(GtkPageSetup* setup);

}  // namespace print_native
