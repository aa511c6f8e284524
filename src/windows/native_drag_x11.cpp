// The native drag's window system on X11: the global button and Escape state and the pointer
// from the X server, and GTK signal handlers on each watched tab window. Main thread only.
#include "src/windows/native_drag.hpp"

#include <gtk/gtk.h>

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's macros that collide with names of ours.
#undef Status
#undef None
#undef Bool

#include <cstdint>
#include <optional>
#include <utility>

namespace native_drag {

namespace {

gpointer as_data(Handle handle) { return reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(handle)); }
Handle as_handle(gpointer data) { return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(data)); }

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  native_drag_message(as_handle(data), event->keyval == GDK_KEY_Escape ? Message::EscapePressed
                                                                       : Message::OtherKeyPressed);
  return FALSE;
}

gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
  native_drag_message(as_handle(data), Message::GrabBroken);
  return FALSE;
}

void on_destroy(GtkWidget* window, gpointer data) {
  native_drag_message(as_handle(data), Message::Destroyed);
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window))) g_signal_handlers_disconnect_by_data(child, data);
  g_signal_handlers_disconnect_by_data(window, data);
}

class X11System : public System {
 public:
  base::Result<Handle> handle(const framework::Window& window) override { return window.native_handle(); }

  bool watch(const framework::Window& window, Handle handle) override {
    (void)window;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkWindow* gdk_window = gdk_x11_window_lookup_for_display(display, static_cast<::Window>(handle));
    if (gdk_window == nullptr) return false;
    gpointer owner = nullptr;
    gdk_window_get_user_data(gdk_window, &owner);
    if (owner == nullptr || !GTK_IS_WIDGET(owner)) return false;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(owner));
    if (!GTK_IS_WINDOW(top)) return false;
    gpointer data = as_data(handle);
    g_signal_connect(top, "key-press-event", G_CALLBACK(on_key_press), data);
    g_signal_connect(top, "grab-broken-event", G_CALLBACK(on_grab_broken), data);
    // A press leaves the pointer grabbed by the web view inside the window.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(top))) {
      g_signal_connect(child, "grab-broken-event", G_CALLBACK(on_grab_broken), data);
    }
    g_signal_connect(top, "destroy", G_CALLBACK(on_destroy), data);
    return true;
  }

  void release_capture() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) gdk_seat_ungrab(seat);
  }

  Keys keys() override {
    Keys keys;
    ::Display* x = xdisplay();
    if (x == nullptr) return keys;
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x_in = 0, y_in = 0;
    unsigned int mask = 0;
    if (XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &x_in, &y_in, &mask)) {
      keys.left_button = (mask & Button1Mask) != 0;
      // The same answer gives this poll its pointer: one round trip to the server less.
      if (polling_) polled_pointer_ = framework::CursorPosition{static_cast<double>(root_x), static_cast<double>(root_y)};
    }
    char down[32] = {};
    XQueryKeymap(x, down);
    const KeyCode escape = XKeysymToKeycode(x, XK_Escape);
    if (escape != 0) keys.escape = (down[escape / 8] & (1 << (escape % 8))) != 0;
    return keys;
  }

  base::Result<framework::CursorPosition> pointer() override {
    polling_ = false;
    if (auto known = std::exchange(polled_pointer_, std::nullopt)) return *known;
    ::Display* x = xdisplay();
    if (x == nullptr) return base::fail("there is no X display");
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x_in = 0, y_in = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &x_in, &y_in, &mask)) {
      return base::fail("the pointer is on another screen");
    }
    return framework::CursorPosition{static_cast<double>(root_x), static_cast<double>(root_y)};
  }

  void polled() override {
    polling_ = true;
    polled_pointer_.reset();
  }

 private:
  // Within one poll (its button and key state, then its pointer), the pointer that the state's
  // query returned.
  bool polling_ = false;
  std::optional<framework::CursorPosition> polled_pointer_;

  static ::Display* xdisplay() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return gdk_x11_display_get_xdisplay(display);
  }
};

}  // namespace

System& x11_system() {
  static X11System system;
  return system;
}

}  // namespace native_drag
