// Opening a document as a new tab, and completing an activation.
#include <memory>
#include <utility>

#include "src/windows/native_tabs.hpp"
#include "src/windows/native_tabs_internal.hpp"
#include "src/windows/presentation_window.hpp"

namespace native_tabs {

using detail::poisoned;
using detail::require_document_window;

namespace {

inline constexpr const char* kMissingTabIdentityText = "Missing tab identity";
inline constexpr const char* kMissingTabMetadataText = "Missing tab metadata";
inline constexpr const char* kNothingOpeningText = "No document is opening in this window";
inline constexpr const char* kMissingDocumentText = "Missing opened document";

// The document path of a payload: its own "path", or without one the "path" of its "artifact";
// null when that is not a string.
Json payload_path(const Json& payload) {
  if (auto own = payload.find("path"); own != payload.end()) {
    if (own->is_string()) return *own;
  } else if (auto artifact = payload.find("artifact"); artifact != payload.end() && artifact->is_object()) {
    if (auto p = artifact->find("path"); p != artifact->end() && p->is_string()) return *p;
  }
  return nullptr;
}

// The metadata that a new tab carries until its page reports its own.
Json opening_metadata(const Json& payload, std::string tab) {
  const Json& item = payload["stripItem"];
  auto member = [&item](const char* key) -> const Json* {
    if (!item.is_object()) return nullptr;
    auto it = item.find(key);
    return it == item.end() ? nullptr : &*it;
  };
  const Json* label = member("label");
  const Json* kind = member("kind");
  const Json* dirty = member("dirty");
  Json path = payload_path(payload);
  return Json{{"tab", std::move(tab)},
              {"name", label != nullptr ? *label : Json(nullptr)},
              {"format", kind != nullptr && kind->is_string() ? *kind : Json("")},
              {"path", std::move(path)},
              {"dirty", dirty != nullptr && dirty->is_boolean() && dirty->get<bool>()},
              {"opening", true},
              {"stripItem", item}};
}

// The opener's wait for the outcome, on the blocking pool.
void await_outcome(const framework::AppHandle& app, const std::string& label,
                   std::shared_ptr<std::future<OpenOutcome>> outcome, std::chrono::milliseconds limit,
                   const Done& done) {
  auto wait = [app, label, outcome, limit, done] {
    std::optional<OpenOutcome> got;
    if (outcome->wait_for(limit) == std::future_status::ready) {
      try {
        got = outcome->get();
      } catch (const std::future_error&) {
        // The channel was closed without an outcome.
      }
    }
    if (!got) {
      if (auto window = app.get_window(label)) (void)window->show();
      done(base::fail(kKeptOpenText));
    } else if (*got) {
      done(std::move(**got));
    } else {
      done(base::fail(std::move(got->error())));
    }
  };
  if (auto started = detail::run_blocking(app, wait); !started) done(std::unexpected(started.error()));
}

}  // namespace

void open_native_tab(const framework::AppHandle& app, const framework::Window& caller, Json payload, Done done) {
  const std::string& source = caller.label();
  if (auto st = require_document_window(source); !st) return done(std::unexpected(st.error()));
  NativeTabs& tabs = managed(app);
  // The file the document is: an open of a file that a tab holds already, under whatever
  // spelling and however many at once, brings that tab forward instead of making another.
  std::optional<DocumentFile> file;
  if (payload.is_object()) {
    if (Json path = payload_path(payload); path.is_string()) {
      file = DocumentFile{path.get<std::string>(), document_file_key(path.get<std::string>())};
      learn_document_files(tabs);
    }
  }
  std::promise<OpenOutcome> reply;
  auto outcome = std::make_shared<std::future<OpenOutcome>>(reply.get_future());
  std::string label;
  std::optional<std::pair<std::string, Json>> holder;
  bool holder_opening = false;
  base::Status registered = [&]() -> base::Status {
    auto model = tabs.model.lock();
    if (!model) return poisoned();
    TabModel& m = **model;
    // The number is drawn before the payload is checked: a refused payload uses one up.
    label = "document-" + std::to_string(++m.next_id + kTabWindowBase);
    auto tab = payload.is_object() ? payload.find("tabId") : payload.end();
    if (!payload.is_object() || tab == payload.end() || !tab->is_string()) return base::fail(kMissingTabIdentityText);
    if (!payload.contains("stripItem")) return base::fail(kMissingTabMetadataText);
    if (file) {
      if (auto held = document_window(m, file->path, file->key)) {
        holder.emplace(*held, m.metadata.at(*held));
        // A tab still opening (its window may not even be built yet) is only marked active, as
        // a selection of it is; its open shows it.
        holder_opening = m.opening.contains(*held);
        if (holder_opening) set_group_active(m, *held, tab_id_of(holder->second).value_or(std::string(kHomeTab)));
        return {};
      }
      m.files.insert_or_assign(label, *file);
    }
    Json metadata = opening_metadata(payload, tab->get<std::string>());
    register_tab_window(m, source, label, std::move(metadata));
    m.pending_opens.emplace(label, PendingOpen{std::move(reply), std::move(payload), false});
    return {};
  }();
  if (!registered) return done(std::unexpected(registered.error()));
  if (holder) {
    if (holder_opening) {
      publish_native_tabs(app);
    } else {
      auto window = app.get_window(holder->first);
      if (!window) return done(base::fail(kWindowClosedText));
      if (auto st = activate_tab_window(app, *window); !st) return done(std::unexpected(st.error()));
    }
    Json reused = std::move(holder->second);
    reused.erase("stripItem");
    reused["reused"] = true;
    return done(std::move(reused));
  }
  publish_native_tabs(app);

  auto window = presentation_window::create_tab_window(app, label, caller);
  if (!window) {
    {
      auto model = tabs.model.lock();
      if (model) {
        (*model)->pending_opens.erase(label);
        forget_tab_window(**model, label);
      }
    }
    publish_native_tabs(app);
    return done(std::unexpected(window.error()));
  }
  // Cancelled, or destroyed, while it was being built: nothing will present it. Both took its
  // tab out of the model; a window whose page has already completed its open (a fast page on a
  // busy opener) still has its tab, and stays.
  std::optional<bool> abandoned;
  {
    auto model = tabs.model.lock();
    if (model) abandoned = !(*model)->pending_opens.contains(label) && !(*model)->metadata.contains(label);
  }
  if (!abandoned) return done(poisoned());
  if (*abandoned) (void)detail::post_destroy(app, label);
  await_outcome(app, label, std::move(outcome), tabs.open_wait.load(), done);
}

base::Result<Json> take_native_tab_open(const framework::AppHandle& app, std::string_view caller) {
  if (auto st = require_document_window(caller); !st) return std::unexpected(st.error());
  auto model = managed(app).model.lock();
  if (!model) return poisoned();
  auto it = (*model)->pending_opens.find(caller);
  if (it == (*model)->pending_opens.end() || !it->second.payload) return Json(nullptr);
  Json payload = std::move(*it->second.payload);
  it->second.payload.reset();
  return Json{{"payload", std::move(payload)}};
}

base::Status present_native_tab_open(const framework::AppHandle& app, const framework::Window& caller) {
  const std::string& label = caller.label();
  if (auto st = require_document_window(label); !st) return st;
  NativeTabs& tabs = managed(app);
  {
    auto model = tabs.model.lock();
    if (!model) return poisoned();
    auto it = (*model)->pending_opens.find(label);
    if (it == (*model)->pending_opens.end() || it->second.presented) return {};
    it->second.presented = true;
  }
  bool shown_tab = false;
  {
    auto model = tabs.model.lock();
    if (!model) return poisoned();
    TabModel& m = **model;
    std::optional<std::string> active;
    if (auto a = m.active.find(label); a != m.active.end()) active = a->second;
    std::optional<std::string> tab;
    if (auto md = m.metadata.find(label); md != m.metadata.end()) tab = tab_id_of(md->second);
    shown_tab = active == tab;
  }
  // Another tab was activated while this one loaded: it stays hidden until activated itself.
  if (shown_tab) {
    if (auto st = show_tab_window(app, caller); !st) return st;
  }
  auto model = tabs.model.lock();
  if (model) (*model)->opening.erase(label);
  return {};
}

base::Status complete_native_tab_open(const framework::AppHandle& app, const framework::Window& caller,
                                      std::optional<Json> document, std::optional<std::string> error) {
  const std::string& label = caller.label();
  if (auto st = require_document_window(label); !st) return st;
  if (!error) {
    if (auto st = present_native_tab_open(app, caller); !st) return st;
  }
  NativeTabs& tabs = managed(app);
  std::optional<PendingOpen> entry;
  {
    auto model = tabs.model.lock();
    if (!model) return poisoned();
    if (auto node = (*model)->pending_opens.extract(label)) entry = std::move(node.mapped());
  }
  if (!entry) return base::fail(kNothingOpeningText);
  if (error) {
    entry->reply.set_value(std::unexpected(*error));
    if (entry->presented) return {};
    return detail::post_destroy(app, label);
  }
  // Dropping the entry from here on without an outcome closes the opener's channel.
  if (!document) return base::fail(kMissingDocumentText);
  bool recorded = false;
  {
    auto model = tabs.model.lock();
    if (!model) return poisoned();
    recorded = (*model)->metadata.contains(label);
  }
  if (!recorded) {
    if (auto st = native_tab_metadata(app, caller, *document); !st) return st;
  }
  // The opener hears of the document once the window that present put on screen shows it
  // there: its page drawn and the window painted. A window that present left hidden (another
  // tab was chosen meanwhile) is not waited for.
  if (entry->presented && caller.is_visible().value_or(false)) {
    auto reply = std::make_shared<std::promise<OpenOutcome>>(std::move(entry->reply));
    auto opened = std::make_shared<Json>(std::move(*document));
    caller.when_drawn([reply, opened](bool) { reply->set_value(std::move(*opened)); });
    return {};
  }
  entry->reply.set_value(std::move(*document));
  return {};
}

base::Status complete_native_tab_activation(const framework::AppHandle& app, const framework::Window& caller,
                                            std::uint64_t ticket) {
  const std::string& label = caller.label();
  if (auto st = require_document_window(label); !st) return st;
  {
    auto model = managed(app).model.lock();
    if (!model) return poisoned();
    auto& pending = (*model)->pending_activation;
    if (!pending || pending->ticket != ticket || pending->window != label) return {};
    pending.reset();
  }
  return show_tab_window(app, caller);
}

}  // namespace native_tabs
