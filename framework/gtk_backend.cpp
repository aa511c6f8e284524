// The GTK 3 + WebKitGTK backend. Everything here runs on the main thread except wake().
#include "framework/core.hpp"

#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gdk/gdkx.h>
// Xlib's macros that collide with names of ours.
#undef Status
#undef None
#undef Bool

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace framework::detail {

namespace {

using base::Json;

// Shows the application's windows with GTK, one web view in each, and carries traffic between the
// pages and the core. The backend makes the windows, maps web views to them and serves three URI
// schemes: own content, local files and commands. A command call finds its window through that
// map, has its body read asynchronously, goes to the core and is answered on the main thread. GTK
// signals go the other way and become core events. The core counts in physical pixels and GTK in
// logical ones, so values are scaled in between.
class GtkBackend;
class GtkWindowImpl;

// Drops a GObject reference on the main thread (or later, when the main loop runs).
void unref_on_main(gpointer object) {
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        g_object_unref(p);
        return G_SOURCE_REMOVE;
      },
      object);
}

// A held scheme request.
struct RequestRef {
  // Takes a reference of its own, so the request outlives the WebKit callback that delivered it
  // while a task or a body read goes on.
  explicit RequestRef(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  // The last holder may be a task on another thread, so the reference is dropped by way of the
  // main context.
  ~RequestRef() { unref_on_main(request); }
  // A copy would drop the same reference twice; holders share one RequestRef through a shared_ptr
  // instead.
  RequestRef(const RequestRef&) = delete;
  RequestRef& operator=(const RequestRef&) = delete;
  WebKitURISchemeRequest* request;
};

// Answers a request from an open file or from memory. It uses WebKit objects, so code on other
// threads posts it to the main thread.
void finish(WebKitURISchemeRequest* request, HttpResponse response) {
  GInputStream* stream = nullptr;
  // Taken before the body is moved out below.
  gint64 length = static_cast<gint64>(response.body_length());
  if (response.file) {
    // The stream takes the descriptor over and, because of TRUE, closes it at its end.
    stream = g_unix_input_stream_new(response.file.release(), TRUE);
  } else {
    // The bytes are lent to GLib, not copied: the string moves to the heap, and the free function
    // deletes it once the last user of the GBytes is done, which can be after this function has
    // returned.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : response.headers) {
    soup_message_headers_append(headers, k.c_str(), v.c_str());
    // WebKit takes the content type through a call of its own, so it is set there as well as among
    // the headers. Header names are compared without regard to case.
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(r, v.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, r);
  // The request holds what it needs by now, so the references made here are dropped.
  g_object_unref(r);
  g_object_unref(stream);
}

Headers request_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
  if (h == nullptr) return out;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, h);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&it, &name, &value)) out.items.emplace_back(name, value);
  return out;
}

// Turns a command's reply into what the glue's fetch expects. An error becomes status 400 with its
// message as a JSON string, which the glue parses and throws; JSON and bytes are told apart there
// by their content type.
HttpResponse reply_response(Reply reply, const std::string& origin) {
  HttpResponse r;
  switch (reply.kind) {
    case Reply::Kind::Json:
      r.headers.emplace_back("Content-Type", "application/json");
      // Text that is already serialized wins over the Json value and saves writing it out again.
      r.body = reply.json_text.empty() ? base::json_compact(reply.json) : std::move(reply.json_text);
      break;
    case Reply::Kind::Bytes:
      r.headers.emplace_back("Content-Type", "application/octet-stream");
      r.body.assign(reply.bytes.begin(), reply.bytes.end());
      break;
    case Reply::Kind::Error:
      r.status = 400;
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = base::json_compact(Json(reply.error));
      break;
  }
  // The page and the ipc scheme are different origins, so without this header fetch would keep the
  // reply from the script. The caller's origin is echoed, or * if it sent none.
  r.headers.emplace_back("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}


// ---------------------------------------------------------------------------------------

class GtkWindowImpl : public WindowImpl {
 public:
  // Only stores its arguments. The widgets come from build(), and window_ and view_ are null until
  // it has run.
  GtkWindowImpl(Core& core, GtkBackend& backend, const WindowConfig& config,
                NewWindowHandler handler)
      : WindowImpl(core, config, std::move(handler)), backend_(backend) {}
  ~GtkWindowImpl() override { forget_frame_clock(); }

  // Makes the widgets, connects the signals and starts the first load. `related` is the view of
  // the page that opened this window, or null for a window the application makes itself.
  base::Status build(WebKitWebView* related);
  WebKitWebView* view() const { return view_; }

  base::Status show() override {
    gtk_widget_show(window_);
    return {};
  }
  base::Status hide() override {
    gtk_widget_hide(window_);
    return {};
  }
  base::Status set_focus() override {
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    return {};
  }
  base::Status minimize() override {
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  base::Status unminimize() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  base::Status maximize() override {
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  base::Status unmaximize() override {
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  }
  // Leads to on_destroy, which does the cleaning up and clears window_, so a later call does
  // nothing.
  base::Status destroy() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    return {};
  }
  base::Status set_title(const std::string& title) override {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return {};
  }
  base::Result<std::string> title() override {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(t != nullptr ? t : "");
  }
  // Physical to logical, rounded to the nearest: at scale 2 a width of 1601 becomes lround(800.5)
  // = 801. A result of 0 is raised to 1, as GTK takes no empty size.
  base::Status set_size(PhysicalSize size) override {
    double s = scale();
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<int>(std::lround(size.width / s))),
                      std::max(1, static_cast<int>(std::lround(size.height / s))));
    return {};
  }
  // Kept in logical pixels, so that apply_hints can build the full set of hints again. Without a
  // size the minimum goes and a configured maximum stays in force.
  base::Status set_min_size(std::optional<PhysicalSize> size) override {
    double s = scale();
    if (size) {
      min_size_ = LogicalSize{size->width / s, size->height / s};
    } else {
      min_size_.reset();
    }
    apply_hints();
    return {};
  }
  base::Status set_position(PhysicalPosition p) override {
    double s = scale();
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(p.x / s)),
                    static_cast<int>(std::lround(p.y / s)));
    return {};
  }
  base::Status set_fullscreen(bool on) override {
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(window_));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
    return {};
  }
  base::Status set_always_on_top(bool on) override {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    // GTK 3 has no getter for this, so is_always_on_top answers with the value kept here.
    above_ = on;
    return {};
  }
  base::Status set_decorations(bool on) override {
    gtk_window_set_decorated(GTK_WINDOW(window_), on);
    return {};
  }
  base::Status set_resizable(bool on) override {
    gtk_window_set_resizable(GTK_WINDOW(window_), on);
    return {};
  }
  base::Status start_dragging() override {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return base::fail("there is no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The window manager carries on the move from here, as if button 1 had been pressed at the
    // pointer's present position on the screen.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
  }
  base::Result<bool> is_visible() override { return gtk_widget_get_visible(window_) != 0; }
  base::Result<bool> is_minimized() override { return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0; }
  base::Result<bool> is_maximized() override {
    return gtk_window_is_maximized(GTK_WINDOW(window_)) != 0;
  }
  base::Result<bool> is_fullscreen() override {
    return (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  base::Result<bool> is_focused() override {
    return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) != 0;
  }
  base::Result<bool> is_decorated() override {
    return gtk_window_get_decorated(GTK_WINDOW(window_)) != 0;
  }
  base::Result<bool> is_resizable() override {
    return gtk_window_get_resizable(GTK_WINDOW(window_)) != 0;
  }
  base::Result<bool> is_always_on_top() override { return above_; }
  // GTK's size leaves out the frame that the window manager draws, which outer_size counts in.
  base::Result<PhysicalSize> inner_size() override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return physical(w, h);
  }
  base::Result<PhysicalSize> outer_size() override {
    GdkWindow* gw = gtk_widget_get_window(window_);
    // Before the window is realized there is no frame to measure, so the inner size stands in.
    if (gw == nullptr) return inner_size();
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return physical(r.width, r.height);
  }
  // The origin GDK keeps from the window's configure events (a toplevel's position is on the
  // root window): no round trip to the X server, which a drag pays for every window on every
  // look. A move shows here once the X server has reported it.
  base::Result<PhysicalPosition> inner_position() override {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (gw == nullptr) return base::fail("the window " + label() + " is not realized");
    int x = 0, y = 0;
    gdk_window_get_position(gw, &x, &y);
    return position(x, y);
  }
  base::Result<PhysicalPosition> outer_position() override {
    GdkWindow* gw = gtk_widget_get_window(window_);
    // Not realized yet, so GTK's own record of the position is used.
    if (gw == nullptr) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      return position(x, y);
    }
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return position(r.x, r.y);
  }
  base::Result<double> scale_factor() override { return scale(); }
  base::Result<std::uint64_t> native_handle() override {
    // A window that has not been shown may have no X window yet; realizing creates one without
    // showing it. On a display other than X11 the check below fails the call.
    gtk_widget_realize(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) {
      return base::fail("the window " + label() + " has no X11 window");
    }
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
  }
  // Starts the script and returns. No callback is given, so neither its result nor an exception in
  // it comes back: success means only that WebKit was handed the script.
  base::Status eval(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  base::Status reload() override {
    webkit_web_view_reload(view_);
    return {};
  }
  base::Status toggle_devtools() override {
    if (!config().devtools) return base::fail("developer tools are disabled for this window");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (devtools_open_) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    devtools_open_ = !devtools_open_;
    return {};
  }
  void dispatch_event(const std::string& event, const Json& payload) override {
    // The && makes this do nothing in a page without the glue. Event name and payload are written
    // as JSON, which JavaScript reads as literals: the event saved with payload 1 calls
    // dispatch("saved",1).
    std::string script = "window.__BRIDGE_INTERNALS__&&window.__BRIDGE_INTERNALS__.dispatch(" +
                         Json(event).dump() + "," + base::json_compact(payload) + ")";
    (void)eval(script);
  }
  void when_drawn(std::function<void(bool)> done) override;

 private:
  // A wait of when_drawn: until the page has drawn its next frames (`framed`, the web view's
  // draws counted then in `draws`) and the window has been painted after a draw since.
  struct DrawWait {
    std::function<void(bool)> done;
    bool framed = false;
    std::uint64_t draws = 0;
    // Source id of the time limit; 0 once it has fired or been removed.
    guint timer = 0;
  };
  void finish_draw_wait(const std::shared_ptr<DrawWait>& wait, bool drawn);
  // The window's frame clock may have dropped its handlers already when the window goes.
  void forget_frame_clock() {
    // Null also marks that this has run: on_destroy calls it, and the destructor calls it again.
    if (frame_clock_ == nullptr) return;
    if (g_signal_handler_is_connected(frame_clock_, after_paint_)) g_signal_handler_disconnect(frame_clock_, after_paint_);
    g_object_unref(frame_clock_);
    frame_clock_ = nullptr;
  }
  void finish_draw_waits(bool drawn);
  static gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer self);
  static void on_after_paint(GdkFrameClock*, gpointer self);
  static void on_unmap(GtkWidget*, gpointer self);

  // 1.0 once the window is gone, so the conversions still give a result after destroy.
  double scale() const { return window_ != nullptr ? gtk_widget_get_scale_factor(window_) : 1.0; }
  // Logical to physical, with a negative size counted as 0: at scale 2, 800 by 600 gives 1600 by
  // 1200. An odd size does not survive the way there and back: 1601 is set as 801 and read as
  // 1602.
  PhysicalSize physical(int w, int h) const {
    double s = scale();
    return {static_cast<std::uint32_t>(std::max(0, w) * s), static_cast<std::uint32_t>(std::max(0, h) * s)};
  }
  // Unlike sizes, positions are not cut at 0, since a window can lie partly beyond the left or top
  // edge of the screen.
  PhysicalPosition position(int x, int y) const {
    double s = scale();
    return {static_cast<std::int32_t>(x * s), static_cast<std::int32_t>(y * s)};
  }
  // An unrealized window has no flags, so it counts as neither minimized nor fullscreen.
  GdkWindowState state() const {
    GdkWindow* gw = gtk_widget_get_window(window_);
    return gw != nullptr ? gdk_window_get_state(gw) : GdkWindowState(0);
  }
  // GTK replaces all hints at once, so minimum and maximum are set together; giving one alone
  // would drop the other.
  void apply_hints() {
    GdkGeometry g{};
    int mask = 0;
    if (min_size_) {
      g.min_width = static_cast<int>(std::lround(min_size_->width));
      g.min_height = static_cast<int>(std::lround(min_size_->height));
      mask |= GDK_HINT_MIN_SIZE;
    }
    // If only one side has a maximum, the other gets G_MAXINT16 = 32767, in practice no limit.
    if (config().max_width || config().max_height) {
      g.max_width = static_cast<int>(config().max_width.value_or(G_MAXINT16));
      g.max_height = static_cast<int>(config().max_height.value_or(G_MAXINT16));
      mask |= GDK_HINT_MAX_SIZE;
    }
    // With no limit at all the mask is 0, and the null geometry clears what was set before.
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, mask != 0 ? &g : nullptr,
                                  static_cast<GdkWindowHints>(mask));
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_ready_to_show(WebKitWebView*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, int x, int y, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, int x, int y, guint time, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext* ctx, int x, int y, GtkSelectionData* data,
                           guint info, guint time, gpointer self);

  GtkBackend& backend_;
  // Null before build() and again at the end of on_destroy.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // In logical pixels, as the geometry hints take it.
  std::optional<LogicalSize> min_size_;
  bool above_ = false;
  bool devtools_open_ = false;
  // Set from a drop until its data arrives, which tells that data from what WebKit asked for on
  // its own.
  bool dropping_ = false;
  // The size and position last reported to the core, for on_configure to compare with.
  PhysicalSize last_size_;
  PhysicalPosition last_position_;
  // Holds the lasting reference to a wait. The callbacks have weak ones, which expire once the
  // wait is taken off this list and finished.
  std::vector<std::shared_ptr<DrawWait>> draw_waits_;
  // Only goes up, so a wait can note its value and look for a higher one later.
  std::uint64_t view_draws_ = 0;
  GdkFrameClock* frame_clock_ = nullptr;
  gulong after_paint_ = 0;
};

// ---------------------------------------------------------------------------------------

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(Core& core) : core_(core) {}

  ~GtkBackend() override {
    // The contexts and the views live as long as the process.
  }

  base::Status init() override;
  // An idle source on the default context: it always runs later, on the thread that runs the
  // loop. (g_main_context_invoke would run the posts at once on the posting thread whenever
  // that thread can own the context: the main thread itself, or any thread before the loop
  // has started or after it has ended.)
  void wake() override {
    // Weak, because the source may run after the core is gone. The destroy notify deletes the
    // pointer, whether or not the callback has run.
    auto* weak = new std::weak_ptr<Core>(core_.weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          if (auto core = static_cast<std::weak_ptr<Core>*>(p)->lock()) core->drain_posts();
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer p) { delete static_cast<std::weak_ptr<Core>*>(p); });
  }
  void run_loop() override { gtk_main(); }
  void quit_loop() override {
    // gtk_main_quit needs a running loop; before the loop starts or after it has ended there is
    // nothing to quit.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  base::Result<std::shared_ptr<WindowImpl>> create_window(const WindowConfig& config,
                                                          NewWindowHandler handler) override {
    auto w = std::make_shared<GtkWindowImpl>(core_, *this, config, std::move(handler));
    // Taken and cleared before the build, so that only the window on_create is asking for becomes
    // related to the opening view.
    WebKitWebView* related = related_;
    related_ = nullptr;
    if (auto st = w->build(related); !st) return std::unexpected(st.error());
    // The page's command calls come in later turns of the main loop and find their window through
    // this entry.
    views_[w->view()] = w;
    return std::shared_ptr<WindowImpl>(w);
  }

  base::Result<CursorPosition> cursor_position() override {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return base::fail("there is no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(gdk_display_get_default(), x, y);
    // Scaled by the monitor under the pointer: at scale 2, (400, 300) becomes (800, 600).
    double s = m != nullptr ? gdk_monitor_get_scale_factor(m) : 1;
    return CursorPosition{x * s, y * s};
  }

  // Converts with the monitor's own scale factor. The work area is the part of the monitor that
  // panels and docks leave free.
  static Monitor monitor_of(GdkMonitor* m) {
    Monitor out;
    const char* model = gdk_monitor_get_model(m);
    out.name = model != nullptr ? model : "";
    double s = gdk_monitor_get_scale_factor(m);
    GdkRectangle g{}, w{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    auto sz = [s](int v) { return static_cast<std::uint32_t>(std::max(0, v) * s); };
    auto pos = [s](int v) { return static_cast<std::int32_t>(v * s); };
    out.position = {pos(g.x), pos(g.y)};
    out.size = {sz(g.width), sz(g.height)};
    out.work_position = {pos(w.x), pos(w.y)};
    out.work_size = {sz(w.width), sz(w.height)};
    out.scale_factor = s;
    return out;
  }

  base::Result<std::vector<Monitor>> monitors() override {
    GdkDisplay* d = gdk_display_get_default();
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
    }
    return out;
  }
  base::Result<std::optional<Monitor>> primary_monitor() override {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // A display need not name a primary monitor, in which case the first one is taken. Only a
    // display without monitors gives an empty answer.
    if (m == nullptr && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (m == nullptr) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(m));
  }
  std::string theme() override {
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &name, nullptr);
    // Dark by GTK's preference setting or by the name of the theme, as with Adwaita-dark.
    bool is_dark = dark || (name != nullptr && g_str_has_suffix(name, "-dark"));
    g_free(name);
    return is_dark ? "dark" : "light";
  }
  bool headless() const override { return false; }
  void show_dialog(const DialogRequest& request, WindowImpl* parent,
                   std::function<void(DialogAnswer)> done) override;

  WebKitWebContext* context(bool incognito);
  // Null for a view that is not registered or whose window object is gone.
  std::shared_ptr<GtkWindowImpl> window_of(WebKitWebView* view) {
    auto it = views_.find(view);
    return it == views_.end() ? nullptr : it->second.lock();
  }
  void forget_view(WebKitWebView* view) { views_.erase(view); }
  Core& core() { return core_; }
  // Carries the opening view from on_create through the core to create_window, whose parameters
  // have no place for it.
  WebKitWebView* related_ = nullptr;

 private:
  void register_schemes(WebKitWebContext* ctx);
  static void on_own_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  void serve_async(WebKitURISchemeRequest* request, std::function<HttpResponse()> make);

  Core& core_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebContext* ephemeral_ = nullptr;
  // Weak, so the map does not keep a window alive; on_destroy takes the entry out.
  std::map<WebKitWebView*, std::weak_ptr<GtkWindowImpl>> views_;
};

base::Status GtkBackend::init() {
  // Reports a missing display as a failure, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::fail("cannot open the display: the window system is not available (DISPLAY)");
  }
  // The pixbuf relies on the sizes it is told, so the data must be exactly width * height * 4
  // bytes long: a 32 by 32 icon needs 4096. The product is taken in size_t, as it may not fit 32
  // bits.
  if (core_.default_icon && core_.default_icon->width > 0 &&
      core_.default_icon->rgba.size() == std::size_t{core_.default_icon->width} * core_.default_icon->height * 4) {
    const Icon& icon = *core_.default_icon;
    // The pixbuf uses the pixels in place, so it gets a copy of its own, which its destroy
    // function deletes.
    auto* copy = new std::vector<std::uint8_t>(icon.rgba);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }
  return {};
}

WebKitWebContext* GtkBackend::context(bool incognito) {
  // A reference to the member, so the assignment to `slot` below is what keeps the context for the
  // next call.
  WebKitWebContext*& slot = incognito ? ephemeral_ : context_;
  if (slot != nullptr) return slot;
  WebKitWebsiteDataManager* manager = nullptr;
  PathResolver paths(core_.config.identifier);
  auto data = paths.app_local_data_dir();
  auto cache = paths.app_cache_dir();
  // If either folder is unknown, an ordinary window gets in-memory storage too, and what its pages
  // store ends with the process.
  if (!incognito && data && cache) {
    std::string data_dir = (*data / "webview").string();
    std::string cache_dir = (*cache / "webview").string();
    manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                              "base-cache-directory", cache_dir.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  slot = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Schemes are registered for one context, so a new one needs them before a view in it loads
  // anything.
  register_schemes(slot);
  return slot;
}

void GtkBackend::register_schemes(WebKitWebContext* ctx) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  const std::string own = core_.config.scheme;
  webkit_web_context_register_uri_scheme(ctx, own.c_str(), on_own_request, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "asset", on_asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, "ipc", on_ipc_request, this, nullptr);
  for (const char* scheme : {own.c_str(), "asset", "ipc"}) {
    // Secure schemes may use the web features that are kept to secure origins. CORS-enabled ones
    // can be reached by fetch from another origin, which is how the glue calls commands.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

// Runs `make` on the runtime, so a slow disk does not hold up the windows, and sends the answer
// from the main thread. `make` must therefore not touch GTK or WebKit.
void GtkBackend::serve_async(WebKitURISchemeRequest* request, std::function<HttpResponse()> make) {
  auto held = std::make_shared<RequestRef>(request);
  std::weak_ptr<Core> weak = core_.weak_from_this();
  bool started = core_.runtime.spawn([held, weak, make = std::move(make)] {
    // The shared_ptr lets the response, which may own an open file, travel in a closure that can
    // be copied. If the core is gone by then, the response is dropped and the request only
    // released.
    auto response = std::make_shared<HttpResponse>(make());
    if (auto core = weak.lock()) {
      (void)core->post([held, response] { finish(held->request, std::move(*response)); });
    }
  });
  // The runtime took no more work, so the request is answered here instead of being left open.
  if (!started) finish(request, text_response(503, "the application is ending"));
}

void GtkBackend::on_own_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The task works with its own copies of these two members and does not need the core.
  auto assets = b->core_.assets;
  auto csp = b->core_.config.csp;
  if (!assets) {
    finish(request, text_response(404, "this application has no assets"));
    return;
  }
  b->serve_async(request, [assets, csp, path] { return serve_own_content(*assets, path, csp); });
}

void GtkBackend::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // Kept as a string of its own, because the view passed on in the task must point at memory that
  // lives as long as the task.
  std::optional<std::string> range;
  if (const std::string* r = request_headers(request).get("Range")) range = *r;
  // The scope lives in the core. The task holds the core only while it serves the file, and
  // answers 503 if the core is already gone.
  std::weak_ptr<Core> weak = b->core_.weak_from_this();
  b->serve_async(request, [weak, path, range] {
    auto core = weak.lock();
    if (!core) return text_response(503, "the application is ending");
    return serve_local_file(core->asset_scope, path,
                            range ? std::optional<std::string_view>(*range) : std::nullopt);
  });
}

// Reads the body of a command call in chunks, keeping at most limit + 1 bytes. The chunks are
// read straight into the body, which then moves into the call.
struct IpcRead {
  std::shared_ptr<RequestRef> request;
  // Weak, since the window may close while the body is still coming in.
  std::weak_ptr<GtkWindowImpl> window;
  std::string command;
  Headers headers;
  GInputStream* stream = nullptr;
  base::Bytes body;
  // How much of `body` is data; what lies beyond is room for the read under way.
  std::size_t filled = 0;
  std::size_t limit = 0;
  bool truncated = false;

  // The reference to the body stream belongs to this state, so it goes when the call is dispatched
  // or a read fails.
  ~IpcRead() {
    if (stream != nullptr) g_object_unref(stream);
  }
};

// Hands the body that was read to the core, along with a responder that makes the HTTP answer out
// of the command's reply.
void ipc_dispatch(std::unique_ptr<IpcRead> read) {
  auto window = read->window.lock();
  WebKitURISchemeRequest* request = read->request->request;
  // The window can have closed during the read. The fetch still gets an answer, 410, instead of
  // staying open.
  if (!window || window->destroyed) {
    finish(request, text_response(410, "the window is gone"));
    return;
  }
  Core& core = window->core();
  std::string origin;
  if (const std::string* o = read->headers.get("Origin")) origin = *o;
  std::weak_ptr<Core> weak = core.weak_from_this();
  // The responder shares the request, which keeps it alive until the reply comes, however long the
  // command takes.
  auto held = read->request;
  Responder responder(read->command, [weak, held, origin](Reply reply) {
    auto response = std::make_shared<HttpResponse>(reply_response(std::move(reply), origin));
    auto alive = weak.lock();
    if (!alive) return;
    // A reply given on the main thread finishes the request at once; one from another thread is
    // posted, because WebKit is used on the main thread only.
    if (alive->on_main_thread()) {
      finish(held->request, std::move(*response));
    } else {
      (void)alive->post([held, response] { finish(held->request, std::move(*response)); });
    }
  });
  core.handle_request(*window, std::move(read->command), std::move(read->headers),
                      std::move(read->body), read->truncated, std::move(responder));
}

// Does one step of the read. The state passes through GLib as a raw pointer, and the first line of
// the callback owns it again, so it is freed on each way out.
void ipc_read_more(std::unique_ptr<IpcRead> read) {
  // Large reads: a 64 MiB upload takes 64 turns of the event loop, not a thousand.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // Asks for up to one byte more than the limit, which is how a body that is too long shows. With
  // a limit of 10, a body of 10 bytes leaves `filled` at 10 and the next read, of 1 byte, finds
  // the end; a longer one brings `filled` to 11 and counts as truncated. `want` is at least 1, as
  // another step follows only while filled <= limit; a read of 0 bytes would look like the end.
  std::size_t want = std::min(kChunk, read->limit + 1 - read->filled);
  if (read->body.size() < read->filled + want) read->body.resize(read->filled + want);
  // Taken out before the call below, where read.release() is an argument too and the order of
  // evaluating arguments is not fixed.
  GInputStream* stream = read->stream;
  void* into = read->body.data() + read->filled;
  g_input_stream_read_async(
      stream, into, want, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<IpcRead> state(static_cast<IpcRead*>(p));
        GError* error = nullptr;
        gssize size = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
        // A failed read answers the page directly; the command is not called with part of a body.
        if (size < 0) {
          std::string text = error != nullptr ? error->message : "unknown error";
          g_clear_error(&error);
          finish(state->request->request, text_response(400, "cannot read the request body: " + text));
          return;
        }
        state->filled += static_cast<std::size_t>(size);
        // A read of 0 bytes is the end of the stream. The body is cut to what arrived, because
        // room was made for one more read.
        if (size == 0) {
          state->body.resize(state->filled);
          ipc_dispatch(std::move(state));
        } else if (state->filled > state->limit) {
          state->body.resize(state->filled);
          // Reading stops here and the command is still called, with the mark; write_file and
          // write of the fs plugin refuse such a call with an error of their own.
          state->truncated = true;
          ipc_dispatch(std::move(state));
        } else {
          ipc_read_more(std::move(state));
        }
      },
      read.release());
}

void GtkBackend::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* b = static_cast<GtkBackend*>(self);
  Headers headers = request_headers(request);
  std::string origin;
  if (const std::string* o = headers.get("Origin")) origin = *o;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // Before a cross-origin POST with a JSON body or extra headers, the web engine asks for leave
  // with OPTIONS. This answer grants it and may be reused for 600 seconds.
  if (method != nullptr && g_ascii_strcasecmp(method, "OPTIONS") == 0) {
    HttpResponse r;
    r.status = 204;
    r.headers = {{"Content-Type", "text/plain"},
                 {"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
                 {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                 {"Access-Control-Allow-Headers", "*"},
                 {"Access-Control-Max-Age", "600"}};
    finish(request, std::move(r));
    return;
  }
  if (method == nullptr || g_ascii_strcasecmp(method, "POST") != 0) {
    finish(request, text_response(405, "commands are called with POST"));
    return;
  }
  // The calling window is known by its web view, not by anything the page writes into the request.
  auto window = b->window_of(webkit_uri_scheme_request_get_web_view(request));
  if (!window) {
    finish(request, text_response(400, "the calling web view is not the web view of a window"));
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (path.starts_with('/')) path.erase(0, 1);
  // The glue percent-encodes the name, so /plugin%3Aevent%7Clisten becomes plugin:event|listen
  // once the slash is off and the text is decoded.
  auto command = percent_decode(path);
  if (!command) {
    finish(request, text_response(400, "malformed command name"));
    return;
  }
  auto read = std::make_unique<IpcRead>();
  read->request = std::make_shared<RequestRef>(request);
  read->window = window;
  read->command = std::move(*command);
  read->headers = std::move(headers);
  // The limit depends on the command, so the name has to be known before the body is read.
  read->limit = b->core_.body_limit(read->command);
  read->stream = webkit_uri_scheme_request_get_http_body(request);
  // Without a body stream there is nothing to wait for, and the command runs with an empty body.
  if (read->stream == nullptr) {
    ipc_dispatch(std::move(read));
  } else {
    ipc_read_more(std::move(read));
  }
}

// ---------------------------------------------------------------------------------------
// Dialogs

void GtkBackend::show_dialog(const DialogRequest& r, WindowImpl* parent,
                             std::function<void(DialogAnswer)> done) {
  GtkWindow* owner = nullptr;
  // A null parent gives a null cast, and the dialog then has no owner and is not modal.
  if (auto* w = dynamic_cast<GtkWindowImpl*>(parent)) {
    owner = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(w->view())));
  }
  // On the heap, because the answer comes after this function has returned. The response handler
  // takes it back and deletes it.
  auto* callback = new std::function<void(DialogAnswer)>(std::move(done));
  GtkWidget* dialog = nullptr;
  if (r.kind == DialogRequest::Kind::Message) {
    GtkMessageType type = r.level == "error"     ? GTK_MESSAGE_ERROR
                          : r.level == "warning" ? GTK_MESSAGE_WARNING
                                                 : GTK_MESSAGE_INFO;
    // The message is an argument of "%s", so a percent sign in it stays plain text.
    dialog = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE,
                                    "%s", r.message.c_str());
    if (r.buttons == "ok") {
      gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    } else if (r.buttons == "okCancel") {
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                             GTK_RESPONSE_OK, nullptr);
    } else {
      // Any value other than ok and okCancel ends up with No and Yes; yesNoCancel has Cancel in
      // front of them.
      if (r.buttons == "yesNoCancel") {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
      }
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES,
                             nullptr);
    }
    // The response handler needs the button set after `r` may be gone, so a copy stays with the
    // dialog and is freed with it.
    g_object_set_data_full(G_OBJECT(dialog), "buttons", g_strdup(r.buttons.c_str()), g_free);
  } else {
    GtkFileChooserAction action = r.kind == DialogRequest::Kind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = r.kind == DialogRequest::Kind::Save ? "_Save" : "_Open";
    dialog = gtk_file_chooser_dialog_new(r.title.empty() ? nullptr : r.title.c_str(), owner, action,
                                         "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                         GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, r.kind == DialogRequest::Kind::Open && r.multiple);
    if (r.kind == DialogRequest::Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!r.default_path.empty()) {
      std::filesystem::path p(r.default_path);
      // A folder is opened as it is. For any other path its parent folder is opened and, when
      // saving, its last part is suggested as the name: /tmp/report.pdf opens /tmp and proposes
      // report.pdf.
      if (std::filesystem::is_directory(p)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        if (r.kind == DialogRequest::Kind::Save) {
          gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
      }
    }
    for (const auto& f : r.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& e : f.extensions) {
        // The patterns distinguish case, so the upper-case form is added as well: png gives *.png
        // and *.PNG. The extension * matches all files.
        std::string pattern = e == "*" ? "*" : "*." + e;
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        gchar* upper = g_ascii_strup(pattern.c_str(), -1);
        gtk_file_filter_add_pattern(filter, upper);
        g_free(upper);
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  if (!r.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), owner != nullptr);
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                     std::unique_ptr<std::function<void(DialogAnswer)>> cb(
                         static_cast<std::function<void(DialogAnswer)>*>(p));
                     DialogAnswer answer;
                     if (GTK_IS_FILE_CHOOSER(d)) {
                       // Any other response leaves `paths` empty, which is how the caller learns
                       // that nothing was chosen.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* it = names; it != nullptr; it = it->next) {
                           answer.paths.emplace_back(static_cast<char*>(it->data));
                         }
                         g_slist_free_full(names, g_free);
                       }
                     } else {
                       const char* buttons =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(d), "buttons"));
                       std::string b = buttons != nullptr ? buttons : "ok";
                       switch (response) {
                         case GTK_RESPONSE_OK: answer.button = "Ok"; break;
                         case GTK_RESPONSE_YES: answer.button = "Yes"; break;
                         case GTK_RESPONSE_NO: answer.button = "No"; break;
                         case GTK_RESPONSE_CANCEL: answer.button = "Cancel"; break;
                         // Escape or the window's close button gives none of the codes above. The
                         // choice that does least stands in: Ok if that is the only button, No for
                         // yesNo, otherwise Cancel.
                         default:
                           answer.button = b == "ok" ? "Ok" : (b == "yesNo" ? "No" : "Cancel");
                       }
                     }
                     // The dialog is gone before the callback runs. `cb` has owned the callback
                     // since the top of the handler, so it can still be called.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*cb)(std::move(answer));
                   }),
                   callback);
  gtk_widget_show_all(dialog);
}

// ---------------------------------------------------------------------------------------
// Windows

base::Status GtkWindowImpl::build(WebKitWebView* related) {
  const WindowConfig& c = config();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string glue = glue_script(label());
  // Runs before the page's own scripts, so they can use the bridge from their first line. Only the
  // top frame gets it; frames embedded in the page do not.
  WebKitUserScript* script =
      webkit_user_script_new(glue.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, c.devtools);
  webkit_settings_set_enable_javascript(settings, !c.javascript_disabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (c.user_agent) webkit_settings_set_user_agent(settings, c.user_agent->c_str());
  // A related view shares the web context of the page that opened it, and with that its storage,
  // so the config's `incognito` plays no part on this path.
  if (related != nullptr) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                         "user-content-manager", content, "settings", settings,
                                         nullptr));
  } else {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                         backend_.context(c.incognito), "user-content-manager",
                                         content, "settings", settings, nullptr));
  }
  // The view has references of its own to both objects.
  g_object_unref(content);
  g_object_unref(settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_window_set_title(w, c.title.c_str());
  gtk_window_set_default_size(w, std::max(1, static_cast<int>(std::lround(c.width))),
                              std::max(1, static_cast<int>(std::lround(c.height))));
  // A side without a minimum counts as 0, which does not bound it.
  if (c.min_width || c.min_height) {
    min_size_ = LogicalSize{c.min_width.value_or(0), c.min_height.value_or(0)};
  }
  apply_hints();
  gtk_window_set_decorated(w, c.decorations);
  gtk_window_set_resizable(w, c.resizable);
  gtk_window_set_deletable(w, c.closable);
  gtk_window_set_keep_above(w, c.always_on_top);
  gtk_window_set_keep_below(w, c.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
  gtk_window_set_accept_focus(w, TRUE);
  above_ = c.always_on_top;
  // Centring wins over a position, and a position needs both coordinates. Otherwise the window
  // manager places the window.
  if (c.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  } else if (c.x && c.y) {
    gtk_window_move(w, static_cast<int>(*c.x), static_cast<int>(*c.y));
  }
  if (c.maximized) gtk_window_maximize(w);
  if (c.fullscreen) gtk_window_fullscreen(w);

  // Connected before the window is shown or a page loads, so that the first events reach the core
  // as well. The handlers get a plain `this`; those that call the core hold a shared_ptr to the
  // window meanwhile.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  if (c.drag_drop_enabled) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }

  g_signal_connect(view_, "draw", G_CALLBACK(on_view_draw), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(on_unmap), this);

  gtk_widget_show(GTK_WIDGET(view_));
  // Creates the GDK window even if the window starts hidden. The frame clock asked for next comes
  // with it.
  gtk_widget_realize(window_);
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window_)) {
    // A reference of its own, so that disconnecting the handler later works even if the widget has
    // let go of the clock.
    frame_clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    after_paint_ = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), this);
  }
  // WebKit itself loads the page into a window that a page opened, and says when to show it. So
  // nothing is loaded or shown here, and on_ready_to_show does the rest.
  if (related != nullptr) {
    g_signal_connect(view_, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
  } else {
    if (c.visible) {
      gtk_widget_show(window_);
      if (c.focus) gtk_window_present(w);
    }
    std::string url = core().resolve_url(c.url);
    webkit_web_view_load_uri(view_, url.c_str());
  }
  return {};
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  // The core may drop its last reference to the window during the call; this one keeps `self`
  // valid until the handler returns. The other handlers that call the core do the same.
  auto keep = self->shared_from_this();
  self->core().request_close(*self);
  return TRUE;  // closing is decided above
}

// The page paints anew and draws its next frames. A web process that has only just come on
// screen may have no frame of the page for the window yet, and paints only what changed: a
// transparent pixel put in and taken out again makes it paint, so a frame with the whole page
// goes to the window. A frame begins only once the compositor may render another, which it may
// once the window has taken the one before that: by the fifth frame, the frames painted at the
// first two are in the window.
constexpr const char* kPageFrames =
    "return new Promise(function (resolve) {"
    " var mark = document.createElement('div');"
    " mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:transparent';"
    " var n = 0;"
    " var next = function () {"
    "  n++;"
    "  if (n === 1) (document.body || document.documentElement).appendChild(mark);"
    "  else if (n === 2) mark.remove();"
    "  if (n >= 5) resolve(true); else requestAnimationFrame(next);"
    " };"
    " requestAnimationFrame(next);"
    "});";
// The longest a when_drawn waits for the page and the paint.
constexpr guint kDrawWaitMs = 10000;

// Waits in two stages. A script lets the page go through five frames, after which the wait is
// marked as framed and a draw is queued; the first paint after such a draw ends it in
// on_after_paint with true. The time limit, an unmap or a destroy ends it with false.
void GtkWindowImpl::when_drawn(std::function<void(bool)> done) {
  // A window off screen, or minimized, is not painted: it answers at once.
  if (window_ == nullptr || view_ == nullptr || !gtk_widget_get_mapped(window_) ||
      (state() & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    // Here `done` runs before when_drawn returns, so a caller must be ready for that.
    return done(false);
  }
  auto wait = std::make_shared<DrawWait>();
  wait->done = std::move(done);
  draw_waits_.push_back(wait);
  // Either callback may come when the wait has already ended or the window is gone. The weak
  // pointers let it notice and do nothing.
  struct Context {
    std::weak_ptr<WindowImpl> window;
    std::weak_ptr<DrawWait> wait;
  };
  auto* timeout = new Context{weak_from_this(), wait};
  wait->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kDrawWaitMs,
      +[](gpointer p) -> gboolean {
        auto* c = static_cast<Context*>(p);
        auto window = std::static_pointer_cast<GtkWindowImpl>(c->window.lock());
        auto waiting = c->wait.lock();
        if (window && waiting) {
          // GLib removes this source when the callback returns, so finish_draw_wait must not
          // remove it too.
          waiting->timer = 0;
          window->finish_draw_wait(waiting, false);
        }
        return G_SOURCE_REMOVE;
      },
      timeout, +[](gpointer p) { delete static_cast<Context*>(p); });
  // The page draws what it shows now in its next frames (it is on screen, so it draws); then the
  // window is painted anew with them.
  auto* frames = new Context{weak_from_this(), wait};
  webkit_web_view_call_async_javascript_function(
      view_, kPageFrames, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Context> c(static_cast<Context*>(p));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        // A page that cannot run the script (one still loading, say) is painted as it is.
        if (error != nullptr) g_error_free(error);
        auto window = std::static_pointer_cast<GtkWindowImpl>(c->window.lock());
        auto waiting = c->wait.lock();
        if (!window || !waiting || window->view_ == nullptr) return;
        waiting->framed = true;
        // Draws up to now may show the page as it was before its new frames, so only a later one
        // counts: if view_draws_ is 7 here, the wait needs the 8th.
        waiting->draws = window->view_draws_;
        // Brings about that later draw even if nothing in the page changes any more.
        gtk_widget_queue_draw(GTK_WIDGET(window->view_));
      },
      frames);
}

void GtkWindowImpl::finish_draw_wait(const std::shared_ptr<DrawWait>& wait, bool drawn) {
  // A paint, the time limit and an unmap can all try to end one wait. The first takes it off the
  // list, and the others find nothing to do.
  auto it = std::find(draw_waits_.begin(), draw_waits_.end(), wait);
  if (it == draw_waits_.end()) return;
  // Taken off before `done` runs, because `done` may start another wait or close the window.
  draw_waits_.erase(it);
  if (wait->timer != 0) g_source_remove(wait->timer);
  wait->timer = 0;
  auto done = std::move(wait->done);
  if (done) done(drawn);
}

void GtkWindowImpl::finish_draw_waits(bool drawn) {
  // Walks a copy, since finishing a wait erases it from the member. A wait that `done` adds
  // meanwhile is not in the copy and stays open.
  auto waits = draw_waits_;
  for (const auto& wait : waits) finish_draw_wait(wait, drawn);
}

gboolean GtkWindowImpl::on_view_draw(GtkWidget*, cairo_t*, gpointer p) {
  static_cast<GtkWindowImpl*>(p)->view_draws_++;
  // FALSE lets the view go on and draw itself.
  return FALSE;
}

// After the window was painted: the waits whose frames it painted end once the display server
// has taken the painting.
void GtkWindowImpl::on_after_paint(GdkFrameClock*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (self->draw_waits_.empty() || self->window_ == nullptr) return;
  // Collected first, because finishing a wait changes the list that is being walked.
  std::vector<std::shared_ptr<DrawWait>> painted;
  for (const auto& wait : self->draw_waits_) {
    if (wait->framed && self->view_draws_ > wait->draws) painted.push_back(wait);
  }
  if (painted.empty()) return;
  auto keep = self->shared_from_this();
  gdk_display_sync(gtk_widget_get_display(self->window_));
  for (const auto& wait : painted) self->finish_draw_wait(wait, true);
}

void GtkWindowImpl::on_unmap(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  // A window off screen is not painted, so the open waits would otherwise run into their time
  // limit.
  self->finish_draw_waits(false);
}

// The waits end and the clock is let go first. Then the view leaves the map, so a late command
// call finds no window. window_ is cleared only after the core has been told, so it is still set
// during that call.
void GtkWindowImpl::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  self->finish_draw_waits(false);
  self->forget_frame_clock();
  self->backend_.forget_view(self->view_);
  self->core().window_destroyed(*self);
  self->window_ = nullptr;
}

gboolean GtkWindowImpl::on_focus(GtkWidget*, GdkEventFocus* event, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  WindowEvent e(WindowEvent::Kind::Focused);
  // One handler serves both focus-in and focus-out, and `in` tells which it was.
  e.focused = event->in != 0;
  self->core().window_event(*self, e);
  return FALSE;
}

// GTK sends this signal for moves and resizes alike and may repeat it with nothing changed.
// Comparing with the values last reported keeps such repeats from the core; a single signal can
// also yield both events.
gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  PhysicalSize size = self->physical(event->width, event->height);
  PhysicalPosition pos = self->position(event->x, event->y);
  if (!(size == self->last_size_)) {
    // Stored before the core is told, so that a further signal raised while the core handles the
    // event is compared with the new size.
    self->last_size_ = size;
    WindowEvent e(WindowEvent::Kind::Resized);
    e.size = size;
    self->core().window_event(*self, e);
  }
  if (!(pos == self->last_position_)) {
    self->last_position_ = pos;
    WindowEvent e(WindowEvent::Kind::Moved);
    e.position = pos;
    self->core().window_event(*self, e);
  }
  return FALSE;
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri != nullptr ? uri : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->core().page_load(*self, PageLoadEvent::Stage::Started, url);
      break;
    case WEBKIT_LOAD_COMMITTED:
      // Redirects are over at this stage, so the address is that of the document now taking the
      // place of the old one.
      self->committed_url = url;
      break;
    case WEBKIT_LOAD_FINISHED:
      self->core().page_load(*self, PageLoadEvent::Stage::Finished, url);
      break;
    default:
      break;
  }
}

// Runs when a page asks for a new window. The core decides; null opens none, while a returned view
// is the one WebKit loads the page into.
GtkWidget* GtkWindowImpl::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  WebKitURIRequest* uri_request = webkit_navigation_action_get_request(action);
  const char* uri = uri_request != nullptr ? webkit_uri_request_get_uri(uri_request) : nullptr;
  NewWindowRequest request;
  request.url = uri != nullptr ? uri : "";
  // If the address does not parse, the parts stay empty and the whole text is still in `url`.
  if (GUri* parsed = g_uri_parse(request.url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    auto part = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    request.scheme = part(g_uri_get_scheme(parsed));
    request.host = part(g_uri_get_host(parsed));
    request.path = part(g_uri_get_path(parsed));
    request.query = part(g_uri_get_query(parsed));
    request.fragment = part(g_uri_get_fragment(parsed));
    g_uri_unref(parsed);
  }
  Core& core = self->core();
  GtkBackend& backend = self->backend_;
  auto response = core.new_window_request(
      *self, request, [&core, &backend, view](WindowConfig config) -> base::Result<Window> {
        // GtkBackend::create_window picks the view up from this member and clears it. The second
        // reset covers a creation that ends before it gets that far.
        backend.related_ = view;
        auto w = core.create_window(std::move(config), {});
        backend.related_ = nullptr;
        return w;
      });
  if (response.kind != NewWindowResponse::Kind::Create || !response.window) return nullptr;
  // The core's answer is only a handle, so its label is used to find the implementation that owns
  // the view.
  auto impl = std::dynamic_pointer_cast<GtkWindowImpl>(core.find_window(response.window->label()));
  if (!impl) return nullptr;
  // WebKit takes a reference of its own to the view it receives.
  return GTK_WIDGET(g_object_ref(impl->view_));
}

void GtkWindowImpl::on_ready_to_show(WebKitWebView* view, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  auto keep = self->shared_from_this();
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
  GdkRectangle g{};
  webkit_window_properties_get_geometry(props, &g);
  // Zeros are taken as nothing asked for: the configured size or position then stays. The values
  // go to GTK as they are, without scaling.
  if (g.width > 0 && g.height > 0) gtk_window_resize(GTK_WINDOW(self->window_), g.width, g.height);
  if (g.x != 0 || g.y != 0) gtk_window_move(GTK_WINDOW(self->window_), g.x, g.y);
  if (self->config().visible) {
    gtk_widget_show(self->window_);
    if (self->config().focus) gtk_window_present(GTK_WINDOW(self->window_));
  }
}

namespace {

// Tells whether the drag source offers a list of URIs, as file managers do. Atoms are interned, so
// equal values mean equal names.
bool offers_uris(GdkDragContext* ctx) {
  GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uris) return true;
  }
  return false;
}

}  // namespace

// TRUE takes the drag over and keeps WebKit's default handling out. Other drags, such as selected
// text, get FALSE and go on to the page.
gboolean GtkWindowImpl::on_drag_motion(GtkWidget*, GdkDragContext* ctx, int, int, guint time, gpointer) {
  if (!offers_uris(ctx)) return FALSE;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean GtkWindowImpl::on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, int, int, guint time,
                                     gpointer p) {
  if (!offers_uris(ctx)) return FALSE;
  // Set before the data is asked for, so that on_drag_data finds it when the answer arrives.
  static_cast<GtkWindowImpl*>(p)->dropping_ = true;
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkWindowImpl::on_drag_data(GtkWidget* widget, GdkDragContext* ctx, int x, int y,
                                 GtkSelectionData* data, guint, guint time, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  // WebKit asks for drag data on its own account too. Unless on_drag_drop has set the flag, the
  // data is left to WebKit's handler.
  if (!self->dropping_) return;
  self->dropping_ = false;
  auto keep = self->shared_from_this();
  // Keeps WebKit's own handler from taking the same data as a drop into the page.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u != nullptr; ++u) {
      // An entry that is no local file URI gives null and is skipped. The others are decoded, so
      // a%20b.txt becomes "a b.txt".
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  // The source hears of success only if at least one path was found. The FALSE after it says that
  // the source should not delete its data, as this is a copy.
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  if (!paths.empty()) self->core().files_dropped(*self, std::move(paths), self->position(x, y));
}

}  // namespace

// The backend keeps `core` by reference, so the core must outlive it. init() has to succeed before
// the first window is made.
std::unique_ptr<Backend> make_gtk_backend(Core& core) { return std::make_unique<GtkBackend>(core); }

}  // namespace framework::detail
