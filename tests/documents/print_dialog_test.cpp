// The native print routine with the real print dialog under a private Xvfb, driven with XTest
// key presses, against a private CUPS scheduler whose default queue captures the jobs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <functional>
#include <regex>

#include "base/atomic_file.hpp"
#include "base/test_support.hpp"
#include "framework/test_display.hpp"
#include "src/documents/print_native/pdf_document.hpp"
#include "src/documents/print_native/print_native.h"
#include "src/documents/print_native/test_pdfs.hpp"
#include "tests/support/private_cupsd.hpp"

// The X11 headers last: their macros (None among them) would break the test framework's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace documents_test {
namespace {

using tests_support::PrivateCupsd;

class PrintDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = framework::TestDisplay::start();
    ASSERT_TRUE(display) << display.error().message;
    display_ = std::move(*display);
    std::filesystem::create_directories(dir / "home");
    // Every CUPS client of this process talks to the private scheduler's socket, running or not.
    cups_env_.emplace("CUPS_SERVER", PrivateCupsd::socket_in(dir / "cups").string());
    home_env_.emplace("HOME", (dir / "home").string());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void start_cupsd() {
    if (auto why = PrivateCupsd::unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto cupsd = PrivateCupsd::start({.folder = dir / "cups"});
    ASSERT_TRUE(cupsd) << cupsd.error().message;
    cupsd_ = std::move(*cupsd);
  }

  // The owner of the dialog: a toplevel window on screen, by its X11 id.
  std::uint64_t owner_window() {
    owner_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(owner_), 400, 300);
    gtk_widget_show_all(owner_);
    return gdk_x11_window_get_xid(gtk_widget_get_window(owner_));
  }

  // Calls the entry on this (the toolkit's) thread; `drive` runs every 50 ms from the dialog's
  // loop until it returns true.
  int32_t print(const std::string& pdf, std::uint64_t owner, std::function<bool(GtkPrintUnixDialog*)> drive = {}) {
    struct Driver {
      std::function<bool(GtkPrintUnixDialog*)> drive;
      bool done = false;
    } driver{std::move(drive)};
    guint source = 0;
    if (driver.drive) {
      source = g_timeout_add(
          50,
          +[](gpointer data) -> gboolean {
            auto* d = static_cast<Driver*>(data);
            if (d->done) return G_SOURCE_CONTINUE;
            GList* windows = gtk_window_list_toplevels();
            for (GList* it = windows; it != nullptr; it = it->next) {
              if (!GTK_IS_PRINT_UNIX_DIALOG(it->data) || !gtk_widget_get_mapped(GTK_WIDGET(it->data))) continue;
              if (d->drive(GTK_PRINT_UNIX_DIALOG(it->data))) d->done = true;
              break;
            }
            g_list_free(windows);
            return G_SOURCE_CONTINUE;
          },
          &driver);
    }
    error.assign(2048, '\0');
    const int32_t status = native_print_pdf(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size(), "Quarterly plan",
                                            owner, error.data(), error.size());
    error.resize(std::strlen(error.c_str()));
    if (source != 0) g_source_remove(source);
    return status;
  }

  // Presses and releases a key (with Alt when asked) through XTest, once the dialog has the
  // input focus.
  static bool press_when_focused(GtkPrintUnixDialog* dialog, KeySym key, bool alt = false) {
    if (!gtk_window_is_active(GTK_WINDOW(dialog))) {
      gtk_window_present(GTK_WINDOW(dialog));
      return false;
    }
    Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const KeyCode code = XKeysymToKeycode(x, key);
    const KeyCode alt_code = XKeysymToKeycode(x, XK_Alt_L);
    if (alt) XTestFakeKeyEvent(x, alt_code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
    if (alt) XTestFakeKeyEvent(x, alt_code, False, CurrentTime);
    XFlush(x);
    return true;
  }

  base::testing::TempDir dir;
  std::string error;
  std::unique_ptr<PrivateCupsd> cupsd_;
  GtkWidget* owner_ = nullptr;

 private:
  std::unique_ptr<framework::TestDisplay> display_;
  std::optional<base::testing::ScopedEnv> cups_env_, home_env_;
};

TEST_F(PrintDialog, WithoutAPrinterNoDialogOpens) {
  const std::string pdf = print_native::testing::black_pages_pdf({{612, 792}});
  EXPECT_EQ(print(pdf, 0), -1);
  EXPECT_EQ(error, "Native printing failed (0x80004005): No default printer is available.");
}

TEST_F(PrintDialog, EscapeCancelsTheDialogOfTheOwner) {
  start_cupsd();
  if (!cupsd_) return;
  const std::uint64_t owner = owner_window();
  GtkWindow* parent = nullptr;
  const std::string pdf = print_native::testing::black_pages_pdf({{792, 612}, {612, 792}});
  const int32_t status = print(pdf, owner, [&](GtkPrintUnixDialog* dialog) {
    parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    return press_when_focused(dialog, XK_Escape);
  });
  EXPECT_EQ(status, 1) << error;
  EXPECT_EQ(parent, GTK_WINDOW(owner_)) << "the dialog belongs to the calling window";
}

// The dialog's preview stands for its Apply: the dialog comes back with the settings as they
// stand, and only a plain cancel ends the call as cancelled.
TEST_F(PrintDialog, PreviewShowsTheDialogAgainUntilCancelled) {
  start_cupsd();
  if (!cupsd_) return;
  const std::string pdf = print_native::testing::black_pages_pdf({{612, 792}});
  int dialogs = 0;
  bool previewed = false;
  const int32_t status = print(pdf, owner_window(), [&](GtkPrintUnixDialog* dialog) {
    // Each dialog is counted once, by a mark of its own.
    if (g_object_get_data(G_OBJECT(dialog), "counted") == nullptr) {
      g_object_set_data(G_OBJECT(dialog), "counted", GINT_TO_POINTER(1));
      ++dialogs;
    }
    GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(dialog);
    if (printer == nullptr || !gtk_printer_has_details(printer)) return false;
    if (dialogs == 1) {
      // Alt+V: the dialog's Preview button.
      if (!previewed) previewed = press_when_focused(dialog, XK_v, true);
      return false;
    }
    return press_when_focused(dialog, XK_Escape);
  });
  EXPECT_EQ(status, 1) << error;
  EXPECT_EQ(dialogs, 2);
  EXPECT_TRUE(cupsd_->jobs().empty()) << "nothing printed";
}

TEST_F(PrintDialog, APrintFromTheDialogReachesTheDefaultQueue) {
  start_cupsd();
  if (!cupsd_) return;
  const std::string pdf = print_native::testing::black_pages_pdf({{612, 792}, {612, 792}, {612, 792}});
  const int32_t status = print(pdf, owner_window(), [](GtkPrintUnixDialog* dialog) {
    // Print once the default queue is chosen and its details have arrived.
    GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(dialog);
    if (printer == nullptr || !gtk_printer_has_details(printer)) return false;
    return press_when_focused(dialog, XK_Return);
  });
  ASSERT_EQ(status, 0) << error;
  const auto jobs = cupsd_->wait_for_jobs(1, std::chrono::seconds(60));
  ASSERT_EQ(jobs.size(), 1u) << "no whole job reached the capture queue in time: " << cupsd_->log();
  auto job = base::read_file(jobs[0]);
  ASSERT_TRUE(job) << job.error().message;
  int pages = -1;
  if (job->starts_with("%PDF-")) {
    auto document = print_native::load_pdf(reinterpret_cast<const std::uint8_t*>(job->data()), job->size());
    ASSERT_TRUE(document) << document.error().text;
    pages = poppler_document_get_n_pages(document->get());
  } else {
    const std::regex page_comment("\n%%Page: ");
    pages = static_cast<int>(std::distance(std::sregex_iterator(job->begin(), job->end(), page_comment), std::sregex_iterator()));
  }
  EXPECT_EQ(pages, 3) << job->substr(0, 40);
}

}  // namespace
}  // namespace documents_test
