/*
 * Prints a PDF through a GTK print operation, either with the system dialog or straight into a
 * file. Both routes load the document, derive a paper from page 0 and run an operation built by
 * make_operation, whose signal handlers share one PrintRun. The handlers first decide whether
 * pages get their own paper, then set that paper page by page and draw each page scaled onto its
 * sheet. A handler cannot return an error, so it stores the failure in the PrintRun and cancels,
 * and the caller looks there before it reads the operation's result. With the dialog, a preview
 * request starts another round with the current settings.
 */
#include "src/documents/print_native/print_pdf.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <optional>
#include <string>

#include "src/documents/print_native/page_fit.hpp"
#include "src/documents/print_native/pdf_document.hpp"
#include "src/documents/print_native/print_tickets.hpp"

namespace print_native {

namespace {

// Copies what is needed out of the error, so the caller can clear it afterwards. A null error
// gives the default failure with an empty text. The domain is tested along with the code because a
// GError code has a meaning only within its domain.
PrintFailure failure_of(GError* error) {
  PrintFailure failure;
  if (error == nullptr) return failure;
  if (error->domain == GTK_PRINT_ERROR && error->code == GTK_PRINT_ERROR_NOMEM) failure.code = kOutOfMemory;
  failure.text = error->message != nullptr ? error->message : "";
  return failure;
}

PrintFailure drawing_failure(cairo_status_t status) {
  return PrintFailure{status == CAIRO_STATUS_NO_MEMORY ? kOutOfMemory : kUnspecifiedFailure,
                      cairo_status_to_string(status)};
}

// One print operation and what its signal handlers share. Everything runs on the calling
// thread, inside the operation's own loop.
struct PrintRun {
  PopplerDocument* document = nullptr;
  PaperSettings first_paper;  // what page 0 suggests
  // True when the job kept the paper of page 0: each page then gets its own paper.
  bool per_page = false;
  // The user asked for a preview: the dialog comes back with the settings as they stand.
  bool apply = false;
  // Copies of what the dialog held at the preview request, owned here until print_pdf moves them
  // into the next round.
  GObjectPtr<GtkPrintSettings> applied_settings;
  GObjectPtr<GtkPageSetup> applied_setup;
  // Once this is set, the page handlers do no more work for the job.
  std::optional<PrintFailure> failure;

  // A failure while the job is being made cancels it: nothing of it is printed.
  void fail(GtkPrintOperation* op, PrintFailure f) {
    // The first failure is kept, since later ones may only follow from it.
    if (!failure) failure = std::move(f);
    gtk_print_operation_cancel(op);
  }
};

void on_begin_print(GtkPrintOperation*, GtkPrintContext* context, gpointer data) {
  auto* run = static_cast<PrintRun*>(data);
  // This signal comes after the dialog and before the first page, so the setup holds the user's
  // final paper. If page 0 suggests Letter and the user picks A4, the papers differ and all pages
  // go onto A4; if Letter stays, each page is given its own paper.
  run->per_page = same_paper(paper_of(gtk_print_context_get_page_setup(context)), run->first_paper);
  if (cairo_t* cr = gtk_print_context_get_cairo_context(context)) {
    cairo_surface_set_fallback_resolution(cairo_get_target(cr), kRasterDpi, kRasterDpi);
  }
}

// Called for each page before it is drawn; what is written into the setup decides that page's
// sheet. Outside per-page mode the setup is left alone, so the job's paper stands.
void on_request_page_setup(GtkPrintOperation* op, GtkPrintContext*, gint page_nr, GtkPageSetup* setup, gpointer data) {
  auto* run = static_cast<PrintRun*>(data);
  if (!run->per_page || run->failure) return;
  auto page = document_page(run->document, page_nr);
  if (!page) return run->fail(op, page.error());
  const PageSize size = page_size(page->get());
  // Works on a copy, because first_paper must stay the same for the pages that follow.
  PaperSettings paper = run->first_paper;
  if (auto matched = paper_for_page_size(paper, size.width, size.height); !matched) return run->fail(op, matched.error());
  auto ticket = devmode_to_print_ticket(nullptr, paper, TicketScope::Page);
  if (!ticket) return run->fail(op, ticket.error());
  // The toolkit owns the setup, so paper and orientation are written into it instead of replacing
  // it. The setter copies the paper size, so the ticket can go when the handler returns.
  gtk_page_setup_set_paper_size(setup, gtk_page_setup_get_paper_size(ticket->page.get()));
  gtk_page_setup_set_orientation(setup, gtk_page_setup_get_orientation(ticket->page.get()));
}

void on_draw_page(GtkPrintOperation* op, GtkPrintContext* context, gint page_nr, gpointer data) {
  auto* run = static_cast<PrintRun*>(data);
  if (run->failure) return;
  auto page = document_page(run->document, page_nr);
  if (!page) return run->fail(op, page.error());
  double width = 0, height = 0;
  // Poppler gives the size in points here, unlike page_size, whose pixels would make the fit wrong
  // by 96 / 72.
  poppler_page_get_size(page->get(), &width, &height);
  // The context measures the whole sheet in points, as the page does.
  const PagePlacement at =
      fit_page(gtk_print_context_get_width(context), gtk_print_context_get_height(context), width, height);
  cairo_t* cr = gtk_print_context_get_cairo_context(context);
  cairo_save(cr);
  // The offset is in sheet points, so it has to be applied before the scale. A Letter page on A4
  // is moved down by about 36 points and then scaled by about 0.973.
  cairo_translate(cr, at.x, at.y);
  cairo_scale(cr, at.scale, at.scale);
  // A PDF page need not paint its own background. The rectangle is in page points under the scale,
  // so it covers the fitted page and not the space around it.
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  poppler_page_render_for_printing(page->get(), cr);
  cairo_restore(cr);
  // A cairo context keeps its first error and ignores later drawing, so one check at the end
  // covers the whole page.
  if (cairo_status_t status = cairo_status(cr); status != CAIRO_STATUS_SUCCESS) run->fail(op, drawing_failure(status));
}

// A preview stands for the dialog's Apply: the settings are kept and the dialog shown again.
gboolean on_preview(GtkPrintOperation* op, GtkPrintOperationPreview* preview, GtkPrintContext* context, GtkWindow*,
                    gpointer data) {
  auto* run = static_cast<PrintRun*>(data);
  run->apply = true;
  // Copies are taken because the originals belong to an operation that ends with this round.
  run->applied_settings = adopt(gtk_print_settings_copy(gtk_print_operation_get_print_settings(op)));
  run->applied_setup = adopt(gtk_page_setup_copy(gtk_print_context_get_page_setup(context)));
  // Nothing is drawn: the preview ends as soon as it is ready.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  // The preview needs a cairo context before it can become ready, and one pixel is enough for
  // that. The print context holds its own reference, so the local ones are dropped at once.
  gtk_print_context_set_cairo_context(context, cr, 72, 72);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_signal_connect(preview, "ready",
                   G_CALLBACK(+[](GtkPrintOperationPreview* p, GtkPrintContext*, gpointer) {
                     gtk_print_operation_preview_end_preview(p);
                   }),
                   nullptr);
  // TRUE tells the toolkit that the preview is handled here, so it does not start its own viewer.
  return TRUE;
}

// The handlers keep the address of run, so it must outlive the operation; both callers declare it
// first. Null settings leave the operation with the toolkit's own.
GObjectPtr<GtkPrintOperation> make_operation(PrintRun& run, int pages, const char* title, GtkPrintSettings* settings,
                                             GtkPageSetup* setup) {
  auto op = adopt(gtk_print_operation_new());
  GtkPrintOperation* o = op.get();
  if (settings != nullptr) gtk_print_operation_set_print_settings(o, settings);
  gtk_print_operation_set_default_page_setup(o, setup);
  gtk_print_operation_set_n_pages(o, pages);
  gtk_print_operation_set_job_name(o, title);
  // Full page puts the origin at the sheet's corner instead of inside the margins. Together with
  // points as the unit, this gives on_draw_page the whole sheet to fit into.
  gtk_print_operation_set_use_full_page(o, TRUE);
  gtk_print_operation_set_unit(o, GTK_UNIT_POINTS);
  gtk_print_operation_set_embed_page_setup(o, TRUE);
  gtk_print_operation_set_support_selection(o, FALSE);
  gtk_print_operation_set_has_selection(o, FALSE);
  gtk_print_operation_set_show_progress(o, FALSE);
  // The run call must return only when the job is done, because the PrintRun lives on the caller's
  // stack and is read right after it.
  gtk_print_operation_set_allow_async(o, FALSE);
  g_signal_connect(o, "begin-print", G_CALLBACK(on_begin_print), &run);
  g_signal_connect(o, "request-page-setup", G_CALLBACK(on_request_page_setup), &run);
  g_signal_connect(o, "draw-page", G_CALLBACK(on_draw_page), &run);
  g_signal_connect(o, "preview", G_CALLBACK(on_preview), &run);
  return op;
}

// The document, its page count and the paper that page 0 suggests.
struct Loaded {
  PdfDocument document;
  int pages = 0;
  PageSize first;
};

PrintResult<Loaded> load(const std::uint8_t* bytes, std::size_t size) {
  auto document = load_pdf(bytes, size);
  if (!document) return std::unexpected(document.error());
  Loaded loaded;
  loaded.pages = poppler_document_get_n_pages(document->get());
  if (loaded.pages <= 0) return raise(kInvalidArgument, kNoPages);
  auto first = document_page(document->get(), 0);
  if (!first) return std::unexpected(first.error());
  loaded.first = page_size(first->get());
  // The document is moved last, since the page count and page 0 are read through it first.
  loaded.document = std::move(*document);
  return loaded;
}

// Returns null when no printer is marked as default. The last argument makes the enumeration wait
// until it is finished, so the callback can write to a local variable. The callback takes a
// reference of its own, which adopt then owns, and its TRUE ends the search.
GObjectPtr<GtkPrinter> default_printer() {
  GtkPrinter* found = nullptr;
  gtk_enumerate_printers(
      +[](GtkPrinter* printer, gpointer data) -> gboolean {
        if (!gtk_printer_is_default(printer)) return FALSE;
        *static_cast<GtkPrinter**>(data) = GTK_PRINTER(g_object_ref(printer));
        return TRUE;
      },
      &found, nullptr, TRUE);
  return adopt(found);
}

// The toolkit window whose X11 window has this id, or null.
GtkWindow* owner_window(std::uint64_t owner) {
  if (owner == 0) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  GdkWindow* window = gdk_x11_window_lookup_for_display(display, static_cast<Window>(owner));
  if (window == nullptr) return nullptr;
  gpointer widget = nullptr;
  // GDK keeps the widget that owns a window as the window's user data. That widget may sit inside
  // a larger window, so the search goes up to its toplevel.
  gdk_window_get_user_data(window, &widget);
  if (widget == nullptr || !GTK_IS_WIDGET(widget)) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(widget));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

}  // namespace

PrintResult<PrintOutcome> print_pdf(const std::uint8_t* bytes, std::size_t size, const char* title,
                                    std::uint64_t owner) {
  // Loading comes before the display check, so a damaged or empty PDF is reported as such even
  // where no dialog could open.
  auto loaded = load(bytes, size);
  if (!loaded) return std::unexpected(loaded.error());
  // Without a display there is neither a dialog nor a toolkit to find printers with.
  if (gdk_display_get_default() == nullptr) return raise(kUnspecifiedFailure, kNoDisplay);
  GObjectPtr<GtkPrinter> printer = default_printer();
  if (!printer) return raise(kUnspecifiedFailure, kNoDefaultPrinter);
  PaperSettings first_paper;
  if (auto matched = paper_for_page_size(first_paper, loaded->first.width, loaded->first.height); !matched) {
    return std::unexpected(matched.error());
  }
  auto job = devmode_to_print_ticket(printer.get(), first_paper, TicketScope::Job);
  if (!job) return std::unexpected(job.error());
  auto page = devmode_to_print_ticket(printer.get(), first_paper, TicketScope::Page);
  if (!page) return std::unexpected(page.error());
  GObjectPtr<GtkPrintSettings> settings = std::move(job->settings);
  GObjectPtr<GtkPageSetup> setup = std::move(page->page);
  GtkWindow* parent = owner_window(owner);
  const char* name = title != nullptr ? title : "";
  // Each round uses a fresh run and operation. Only a preview request leads to another round; the
  // other paths return.
  for (;;) {
    PrintRun run;
    run.document = loaded->document.get();
    run.first_paper = first_paper;
    auto op = make_operation(run, loaded->pages, name, settings.get(), setup.get());
    GError* error = nullptr;
    const GtkPrintOperationResult result =
        gtk_print_operation_run(op.get(), GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, parent, &error);
    PrintFailure failure = failure_of(error);
    g_clear_error(&error);
    // A handler's failure cancels the operation, which would otherwise look like the user's
    // cancel, so it is tested before the result.
    if (run.failure) return std::unexpected(*run.failure);
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) return std::unexpected(failure);
    if (run.apply && run.applied_settings && run.applied_setup) {
      settings = std::move(run.applied_settings);
      setup = std::move(run.applied_setup);
      continue;
    }
    return result == GTK_PRINT_OPERATION_RESULT_APPLY ? PrintOutcome::Submitted : PrintOutcome::Cancelled;
  }
}

PrintStatus export_pdf(const std::uint8_t* bytes, std::size_t size, const char* title,
                       const std::optional<PaperSettings>& paper, const std::filesystem::path& file) {
  auto loaded = load(bytes, size);
  if (!loaded) return std::unexpected(loaded.error());
  PaperSettings first_paper;
  if (auto matched = paper_for_page_size(first_paper, loaded->first.width, loaded->first.height); !matched) {
    return std::unexpected(matched.error());
  }
  // When no paper is given, the setup carries first_paper itself. on_begin_print then finds both
  // papers the same and turns per-page mode on, just as when a user leaves the dialog's paper
  // alone.
  auto page = devmode_to_print_ticket(nullptr, paper.value_or(first_paper), TicketScope::Page);
  if (!page) return std::unexpected(page.error());
  PrintRun run;
  run.document = loaded->document.get();
  run.first_paper = first_paper;
  auto op = make_operation(run, loaded->pages, title != nullptr ? title : "", nullptr, page->page.get());
  gtk_print_operation_set_export_filename(op.get(), file.c_str());
  GError* error = nullptr;
  const GtkPrintOperationResult result =
      gtk_print_operation_run(op.get(), GTK_PRINT_OPERATION_ACTION_EXPORT, nullptr, &error);
  PrintFailure failure = failure_of(error);
  g_clear_error(&error);
  // The handler's failure goes first here too, because a cancelled export does not report an error
  // result and would pass for success.
  if (run.failure) return std::unexpected(*run.failure);
  if (result == GTK_PRINT_OPERATION_RESULT_ERROR) return std::unexpected(failure);
  return {};
}

}  // namespace print_native
