// Close snapshots, and the two-phase close of a whole tab group.
#include <memory>
#include <utility>

#include "src/windows/native_tabs.hpp"
#include "src/windows/native_tabs_internal.hpp"

namespace native_tabs {

using detail::poisoned;
using detail::require_document_window;
using tab_groups::Labels;

namespace {

inline constexpr const char* kExpiredText = "The close request expired";
inline constexpr const char* kChangedText = "A document changed while confirming close; please try again";
inline constexpr const char* kTabsChangedText = "The window's tabs changed; please try closing again";

// One outstanding question to a window: the future pairs with the promise stored in close_requests
// under the same id.
struct Asked {
  std::string window;
  std::string id;
  std::future<Json> answer;
};

// Drops the requests of one collection; nothing when the lock is poisoned.
void drop_requests(NativeTabs& tabs, const std::vector<Asked>& asked) {
  // Erasing a request destroys its promise, so a later reply finds no entry and has no effect.
  auto model = tabs.model.lock();
  if (!model) return;
  for (const Asked& a : asked) (*model)->close_requests.erase(a.id);
}

// A snapshot counts as busy only with a boolean true under "busy"; a missing member, another type
// or a non-object answer counts as not busy.
bool is_busy(const Json& snapshot) {
  if (!snapshot.is_object()) return false;
  auto busy = snapshot.find("busy");
  return busy != snapshot.end() && busy->is_boolean() && busy->get<bool>();
}

// Tells every window of the group that the close does not go through.
void release_group(const framework::AppHandle& app, const Labels& labels) {
  // Send failures are ignored, since a window of the group may already be destroyed when the
  // release goes out.
  for (const std::string& label : labels) (void)app.emit_to(label, kCloseReleaseEvent, nullptr);
}

enum class NumberKind { NotANumber, Unsigned, Negative, Float };

// Sorts numbers by value class rather than by storage, so a non-negative integer stored as signed
// is equal in kind to one stored as unsigned.
NumberKind number_kind(const Json& v) {
  if (v.is_number_float()) return NumberKind::Float;
  // Must come before the integer test, which also holds for unsigned values: reading 2^63 or more
  // as int64_t would make it look negative.
  if (v.is_number_unsigned()) return NumberKind::Unsigned;
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::Unsigned;
  return NumberKind::NotANumber;
}

}  // namespace

// Deep equality that is stricter than the library's == on numbers: 1 and 1.0 differ here, while 5
// stored signed equals 5 stored unsigned. The confirmed close uses it to detect edits made since
// the first snapshots.
bool same_snapshot(const Json& a, const Json& b) {
  const NumberKind ka = number_kind(a);
  if (ka != NumberKind::NotANumber || number_kind(b) != NumberKind::NotANumber) {
    // Past this test both sides are numbers of one kind, so the default case below is reached only
    // by two negative integers.
    if (ka != number_kind(b)) return false;
    switch (ka) {
      case NumberKind::Float: return a.get<double>() == b.get<double>();
      case NumberKind::Unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      default: return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Element order counts: [1,2] and [2,1] are different snapshots.
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_snapshot(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Keys are unique, so with equal sizes it is enough to find the keys of a in b; a key that
    // only b has would force a miss here.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_snapshot(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Lists the names of documents whose "dirty" is boolean true, in window order and then document
// order. Malformed parts are skipped rather than reported, so the result may be an empty array.
Json dirty_documents(const std::vector<CloseSnapshot>& snapshots) {
  Json dirty = Json::array();
  for (const CloseSnapshot& s : snapshots) {
    if (!s.snapshot.is_object()) continue;
    auto documents = s.snapshot.find("documents");
    if (documents == s.snapshot.end() || !documents->is_array()) continue;
    for (const Json& document : *documents) {
      if (!document.is_object()) continue;
      auto flag = document.find("dirty");
      if (flag == document.end() || !flag->is_boolean() || !flag->get<bool>()) continue;
      auto name = document.find("name");
      // An unnamed dirty document still gets an entry, as null, so the array's length equals the
      // number of dirty documents.
      dirty.push_back(name == document.end() ? Json(nullptr) : *name);
    }
  }
  return dirty;
}

// ---- Close snapshots -------------------------------------------------------------------------

void collect_close_snapshots(const framework::AppHandle& app, Labels labels, bool freeze, SnapshotsDone done) {
  // Asks the labelled windows for their state and hands the answers to done in label order. All
  // must answer and none may be busy, or done gets an error. Every path calls done once, either
  // here or from the blocking task that waits.
  NativeTabs& tabs = managed(app);
  // Shared because the waiting task outlives this call, and because a std::function-like callable
  // must be copyable while futures are not.
  auto asked = std::make_shared<std::vector<Asked>>();
  for (const std::string& label : labels) {
    std::promise<Json> reply;
    std::future<Json> answer = reply.get_future();
    std::string id;
    {
      auto model = tabs.model.lock();
      if (!model) return done(poisoned());
      // The counter also numbers the group tickets; the prefix keeps the two apart, as in
      // "close-7" followed by "group-8".
      id = "close-" + std::to_string(++(*model)->next_id);
      (*model)->close_requests.emplace(id, CloseRequest{label, std::move(reply)});
    }
    asked->push_back({label, id, std::move(answer)});
    // The request is registered before the event goes out, so even an immediate reply finds it. If
    // one send fails, the requests already made for earlier windows are dropped too.
    if (auto sent = app.emit_to(label, kCloseSnapshotEvent, Json{{"id", id}, {"freeze", freeze}}); !sent) {
      drop_requests(tabs, *asked);
      return done(std::unexpected(sent.error()));
    }
  }
  const std::chrono::milliseconds limit = tabs.snapshot_wait.load();
  framework::AppHandle handle = app;
  auto wait = [handle, asked, limit, done] {
    // One deadline for all answers; an answer already there is taken even after it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::optional<Json>> answers;
    for (Asked& a : *asked) {
      std::optional<Json> answer;
      // With a 2000 ms limit, a first window that takes 1500 ms leaves the second 500 ms. A
      // dropped promise also makes the future ready, and get() then throws.
      if (a.answer.wait_until(deadline) == std::future_status::ready) {
        try {
          answer = a.answer.get();
        } catch (const std::future_error&) {
          // The request was dropped: no answer will come.
        }
      }
      // A missing answer is stored as an empty optional, which keeps answers[i] matched to
      // (*asked)[i].
      answers.push_back(std::move(answer));
    }
    NativeTabs& state = managed(handle);
    {
      auto model = state.model.lock();
      if (!model) return done(poisoned());
      // Answered requests are already erased; this removes the ones that timed out, so their late
      // replies are ignored.
      for (const Asked& a : *asked) (*model)->close_requests.erase(a.id);
    }
    std::vector<CloseSnapshot> snapshots;
    bool failed = false;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!answers[i] || is_busy(*answers[i])) {
        failed = true;
        continue;
      }
      snapshots.push_back({(*asked)[i].window, std::move(*answers[i])});
    }
    if (failed) return done(base::fail(kBusyText));
    done(std::move(snapshots));
  };
  // The task holds its own copy of done, so done is still usable here when the task could not be
  // started.
  if (auto started = detail::run_blocking(app, wait); !started) {
    drop_requests(tabs, *asked);
    done(std::unexpected(started.error()));
  }
}

// Completes a pending request by fulfilling its promise, which wakes the task waiting in
// collect_close_snapshots.
base::Status native_close_snapshot_reply(const framework::AppHandle& app, std::string_view caller,
                                         const std::string& id, Json snapshot) {
  if (auto st = require_document_window(caller); !st) return st;
  auto model = managed(app).model.lock();
  if (!model) return poisoned();
  auto it = (*model)->close_requests.find(id);
  // An unknown id is a late or repeated reply and counts as success. A reply from a window other
  // than the one asked is ignored as well, and the request stays open for the right one.
  if (it == (*model)->close_requests.end() || it->second.window != caller) return {};
  // A promise accepts one value; setting and erasing under the same lock keeps a second reply from
  // reaching it.
  it->second.reply.set_value(std::move(snapshot));
  (*model)->close_requests.erase(it);
  return {};
}

// ---- Closing a tab group ---------------------------------------------------------------------

void prepare_native_group_close(const framework::AppHandle& app, const framework::Window& caller, Done done) {
  // First phase: takes snapshots without freezing, stores them under a ticket and returns the
  // ticket with the dirty names. No window is closed here; finish_native_group_close does that
  // with the ticket.
  const std::string label = caller.label();
  if (auto st = require_document_window(label); !st) return done(std::unexpected(st.error()));
  Labels members;
  {
    auto model = managed(app).model.lock();
    if (!model) return done(poisoned());
    members = tab_groups::tab_group_of((*model)->groups, label);
  }
  framework::AppHandle handle = app;
  collect_close_snapshots(app, std::move(members), false,
                          [handle, label, done](base::Result<std::vector<CloseSnapshot>> snapshots) {
                            if (!snapshots) return done(std::unexpected(snapshots.error()));
                            // Must run before the snapshots are moved into the stored GroupClose.
                            Json dirty = dirty_documents(*snapshots);
                            std::string ticket;
                            {
                              auto model = managed(handle).model.lock();
                              if (!model) return done(poisoned());
                              ticket = "group-" + std::to_string(++(*model)->next_id);
                              (*model)->group_closes.emplace(ticket, GroupClose{label, std::move(*snapshots)});
                            }
                            done(Json{{"ticket", std::move(ticket)}, {"dirty", std::move(dirty)}});
                          });
}

namespace {

// The confirmed close, once the second snapshots are in.
base::Status close_group(const framework::AppHandle& app, const std::string& caller, const Labels& labels,
                         const std::vector<CloseSnapshot>& stored, const std::vector<CloseSnapshot>& fresh) {
  // Snapshots are compared by position, which works because the second round asks the windows in
  // the stored order. A size mismatch skips the loop and so keeps the index in range.
  bool same = stored.size() == fresh.size();
  for (std::size_t i = 0; same && i < stored.size(); ++i) {
    same = stored[i].window == fresh[i].window && same_snapshot(stored[i].snapshot, fresh[i].snapshot);
  }
  if (!same) return base::fail(kChangedText);
  Labels members;
  {
    auto model = managed(app).model.lock();
    if (!model) return poisoned();
    members = tab_groups::tab_group_of((*model)->groups, caller);
  }
  // Looks at the group again because tabs may have joined, left or moved during the second round;
  // a different order also counts as a change.
  if (members != labels) return base::fail(kTabsChangedText);
  for (const std::string& label : labels) {
    auto window = app.get_window(label);
    // A window that has gone by itself is already closed. A failing destroy, in contrast, stops
    // the loop, and the windows before it stay destroyed.
    if (!window) continue;
    if (auto st = window->destroy(); !st) return st;
  }
  return {};
}

}  // namespace

// Second phase: redeems the ticket, snapshots again with freeze set, and destroys the windows only
// if neither documents nor tabs have changed.
void finish_native_group_close(const framework::AppHandle& app, const framework::Window& caller, std::string ticket,
                               bool confirmed, Done done) {
  const std::string label = caller.label();
  if (auto st = require_document_window(label); !st) return done(std::unexpected(st.error()));
  std::optional<GroupClose> prepared;
  {
    auto model = managed(app).model.lock();
    if (!model) return done(poisoned());
    auto it = (*model)->group_closes.find(ticket);
    // A ticket presented by a window that did not prepare it is treated as expired but left in
    // place for its owner.
    if (it != (*model)->group_closes.end() && it->second.window == label) {
      prepared = std::move(it->second);
      (*model)->group_closes.erase(it);
    }
  }
  // From here on the ticket is spent, whatever happens.
  if (!prepared) return done(base::fail(kExpiredText));
  // A declined close needs no release event, as the first round asked with freeze false.
  if (!confirmed) return done(Json(nullptr));
  Labels labels;
  // The windows asked again are those of the first round, not the group's present members;
  // close_group compares the two.
  for (const CloseSnapshot& s : prepared->snapshots) labels.push_back(s.window);
  auto stored = std::make_shared<std::vector<CloseSnapshot>>(std::move(prepared->snapshots));
  framework::AppHandle handle = app;
  // labels is copied, not moved, because the callback needs it for the comparison and for the
  // release.
  collect_close_snapshots(app, labels, true,
                          [handle, label, labels, stored, done](base::Result<std::vector<CloseSnapshot>> fresh) {
                            base::Status closed = fresh ? close_group(handle, label, labels, *stored, *fresh)
                                                        : base::Status(std::unexpected(fresh.error()));
                            // The second round may have frozen some windows even if collecting
                            // failed, so both kinds of failure release the whole group.
                            if (!closed) {
                              release_group(handle, labels);
                              return done(std::unexpected(closed.error()));
                            }
                            done(Json(nullptr));
                          });
}

}  // namespace native_tabs
