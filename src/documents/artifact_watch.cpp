/*
 * Turns inotify events on folders into a notification for each window whose registered files they
 * may concern. Registering stores the normalized files in the window's entry and has the hub watch
 * their parent folders; the hub's thread reads events, looks up the watch descriptor and calls the
 * sinks of its users, which compare paths with the file set and notify the host. Registration
 * takes the registry lock, then the hub's mutex. The hub's thread answers through the rearm flag,
 * which a later registration consumes.
 */
#include "src/documents/artifact_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "src/documents/artifact_save.hpp"

namespace artifact_watch {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWatchMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// True when `inner` is `outer` or lies below it, compared component by component.
bool starts_with(const fs::path& inner, const fs::path& outer) {
  // Whole components are compared: /r/reports is not a prefix of /r/reports2/q1.docx, though its
  // text is.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string shown(const fs::path& path) { return base::utf8_lossy(path.string()); }

// A moved folder counts as Remove, since its old path no longer leads to it; this lets the handler
// ask for a rebuild.
WatchEvent::Kind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return WatchEvent::Kind::Create;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) return WatchEvent::Kind::Rename;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return WatchEvent::Kind::Remove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return WatchEvent::Kind::Modify;
  return WatchEvent::Kind::Other;
}

}  // namespace

// ---- The shared inotify instance -------------------------------------------------------------

struct FolderWatchHub::Impl {
  struct Subscriber {
    WatchSink sink;
    std::map<fs::path, int> dirs;  // folder -> watch descriptor
  };
  struct Watch {
    // Who watches this descriptor, by the folder path each of them asked for.
    std::vector<std::pair<std::uint64_t, fs::path>> users;
  };

  base::UniqueFd inotify;
  // Written once by the destructor and not read back, so it stays readable and ends the loop.
  base::UniqueFd wake;
  std::thread thread;
  std::atomic<bool> healthy{true};

  // Held while a sink runs, so that unsubscribe waits for a running sink.
  mutable std::mutex mutex;
  std::map<std::uint64_t, Subscriber> subscribers;
  std::map<int, Watch> watches;
  std::uint64_t next_id = 1;

  // Needs the mutex held. Takes one user off the descriptor and removes the system's watch with
  // the last one. A missing entry is normal: IN_IGNORED erases it while subscribers still keep the
  // descriptor in dirs.
  void release_locked(std::uint64_t id, const fs::path& dir, int wd) {
    auto it = watches.find(wd);
    if (it == watches.end()) return;
    auto& users = it->second.users;
    auto user = std::ranges::find(users, std::pair<std::uint64_t, fs::path>(id, dir));
    if (user == users.end()) return;
    users.erase(user);
    if (!users.empty()) return;
    ::inotify_rm_watch(inotify.get(), wd);
    watches.erase(it);
  }

  void deliver_all_locked(const WatchResult& result) {
    for (auto& [id, subscriber] : subscribers) subscriber.sink(result);
  }

  void dispatch_locked(const inotify_event& ev) {
    // An overflow event carries descriptor -1, so it must be handled before the lookup. Which
    // folders lost events is unknown, hence every subscriber is told.
    if (ev.mask & IN_Q_OVERFLOW) {
      deliver_all_locked(WatchEvent{WatchEvent::Kind::Other, {}, true});
      return;
    }
    auto it = watches.find(ev.wd);
    if (it == watches.end()) return;
    if (ev.mask & IN_IGNORED) {
      // The system dropped the watch (its folder is gone); nothing of it is left to remove.
      watches.erase(it);
      return;
    }
    const WatchEvent::Kind kind = kind_of(ev.mask);
    // len counts the padding zeros after the name, so the text is read up to its first zero. No
    // name means the event is about the folder itself.
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    for (const auto& [id, dir] : it->second.users) {
      auto subscriber = subscribers.find(id);
      if (subscriber == subscribers.end()) continue;
      subscriber->second.sink(WatchEvent{kind, {name.empty() ? dir : dir / name}, false});
    }
  }

  // Clears the flag before telling the sinks, so a registration made in response already finds the
  // hub unhealthy and starts another.
  void fail(int err) {
    healthy = false;
    std::lock_guard lock(mutex);
    deliver_all_locked(std::string("could not read file events: ") + base::os_error_text(err));
  }

  void run() {
    alignas(inotify_event) char buffer[65536];
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        fail(errno);
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      for (;;) {
        ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          fail(errno);
          return;
        }
        if (n == 0) break;
        // Locked for each batch rather than the whole drain, so subscribe and unsubscribe can get
        // in between reads.
        std::lock_guard lock(mutex);
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
          dispatch_locked(*ev);
          // Records vary in length: with a 16-byte header and len 16 the next one starts 32 bytes
          // further.
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
  }
};

FolderWatchHub::FolderWatchHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::shared_ptr<FolderWatchHub>> FolderWatchHub::start() {
  auto impl = std::make_unique<Impl>();
  impl->inotify = base::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify) return base::fail("could not start watching files: " + base::os_error_text(errno), errno);
  impl->wake = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return base::fail("could not start watching files: " + base::os_error_text(errno), errno);
  // The thread keeps this plain pointer; it stays valid when the unique_ptr moves into the hub,
  // because the Impl itself does not move.
  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] {
      ::pthread_setname_np(::pthread_self(), "artifact-watch");
      raw->run();
    });
  } catch (const std::system_error& e) {
    return base::fail(std::string("could not start watching files: ") + e.what(), e.code().value());
  }
  return std::shared_ptr<FolderWatchHub>(new FolderWatchHub(std::move(impl)));
}

// Joining comes before impl_ is freed, which the thread still uses. The last reference to the hub
// must not be dropped on its own thread, which cannot join itself.
FolderWatchHub::~FolderWatchHub() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool FolderWatchHub::healthy() const { return impl_->healthy; }

std::uint64_t FolderWatchHub::subscribe(WatchSink sink) {
  std::lock_guard lock(impl_->mutex);
  const std::uint64_t id = impl_->next_id++;
  impl_->subscribers.emplace(id, Impl::Subscriber{std::move(sink), {}});
  return id;
}

// Waits for the mutex, which is held while a sink runs; called from within a sink, it would
// deadlock.
void FolderWatchHub::unsubscribe(std::uint64_t id) {
  WatchSink gone;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->subscribers.find(id);
    if (it == impl_->subscribers.end()) return;
    for (const auto& [dir, wd] : it->second.dirs) impl_->release_locked(id, dir, wd);
    gone = std::move(it->second.sink);
    impl_->subscribers.erase(it);
  }
  // The sink (and what it holds) goes outside the lock.
}

base::Status FolderWatchHub::watch(std::uint64_t id, const fs::path& dir) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->subscribers.find(id);
  if (it == impl_->subscribers.end()) return base::fail("the watcher has stopped");
  // A folder the system has dropped may still be listed here, and then no new watch is added. That
  // is why registration replaces the whole watcher when a folder disappears.
  if (it->second.dirs.contains(dir)) return {};
  // For a folder already watched, even through another path, the system returns the same
  // descriptor; the new user then joins the existing entry.
  const int wd = ::inotify_add_watch(impl_->inotify.get(), dir.c_str(), kWatchMask);
  if (wd < 0) return base::fail("could not watch " + shown(dir) + ": " + base::os_error_text(errno), errno);
  impl_->watches[wd].users.emplace_back(id, dir);
  it->second.dirs.emplace(dir, wd);
  return {};
}

void FolderWatchHub::unwatch(std::uint64_t id, const fs::path& dir) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->subscribers.find(id);
  if (it == impl_->subscribers.end()) return;
  auto d = it->second.dirs.find(dir);
  if (d == it->second.dirs.end()) return;
  const int wd = d->second;
  it->second.dirs.erase(d);
  impl_->release_locked(id, dir, wd);
}

std::size_t FolderWatchHub::watch_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->watches.size();
}

FolderWatcher::FolderWatcher(std::shared_ptr<FolderWatchHub> hub, WatchSink sink)
    : hub_(std::move(hub)), id_(hub_->subscribe(std::move(sink))) {}

FolderWatcher::~FolderWatcher() { hub_->unsubscribe(id_); }

base::Status FolderWatcher::watch(const fs::path& dir) { return hub_->watch(id_, dir); }
void FolderWatcher::unwatch(const fs::path& dir) { hub_->unwatch(id_, dir); }
bool FolderWatcher::healthy() const { return hub_->healthy(); }

// ---- Registrations ---------------------------------------------------------------------------

fs::path normalize_watch_path(const fs::path& path) {
  // Only the parent is resolved, so the file may be missing, and a file that is itself a link
  // keeps its own name. With /link pointing to /real, /link/f.txt becomes /real/f.txt.
  if (!path.has_parent_path() || !path.has_filename()) return path;
  const fs::path parent = path.parent_path();
  std::error_code ec;
  fs::path canon = fs::canonical(parent, ec);
  return (ec ? parent : canon) / path.filename();
}

bool event_touches_files(const WatchEvent& event, const std::set<fs::path>& files) {
  if (event.kind == WatchEvent::Kind::Access) return false;
  if (event.rescan || event.paths.empty()) return true;
  for (const fs::path& raw : event.paths) {
    const fs::path path = normalize_watch_path(raw);
    for (const fs::path& file : files) {
      // The file must lie at or below the event's path: removing /r/reports touches
      // /r/reports/q1.docx, while a change to /r/reports/q2.docx does not.
      if (starts_with(file, path)) return true;
    }
  }
  return false;
}

namespace {

// Shares ownership of the file set and flag rather than pointing into the window's entry, which is
// moved when the window is dropped.
struct HandlerContext {
  std::function<void(const std::string&)> notify;
  std::string label;
  std::shared_ptr<WatchedFiles> files;
  std::shared_ptr<std::atomic<bool>> rearm;
};

// Runs on the hub's thread with the hub's mutex held. rearm is set before notify, so a
// registration prompted by the notification sees it. The file set stays share-locked during
// notify, so notify must not wait for a registration.
void on_artifact_event(const HandlerContext& context, const WatchResult& result) {
  std::shared_lock lock(context.files->mutex);
  const std::set<fs::path>& files = context.files->paths;
  const auto* event = std::get_if<WatchEvent>(&result);
  if (event == nullptr || event->rescan) {
    context.rearm->store(true);
  } else if (event->kind == WatchEvent::Kind::Remove || event->kind == WatchEvent::Kind::Rename) {
    // A folder on the way to a registered file went away: its watch no longer sees the file.
    bool above = false;
    for (const fs::path& raw : event->paths) {
      const fs::path path = normalize_watch_path(raw);
      // The test f != path leaves out the file itself: losing /d/a.docx keeps the watch on /d
      // useful, losing /d does not.
      above = std::ranges::any_of(files, [&](const fs::path& f) { return f != path && starts_with(f, path); });
      if (above) break;
    }
    if (above) context.rearm->store(true);
  }
  if (files.empty()) return;
  if (event == nullptr || event_touches_files(*event, files)) context.notify(context.label);
}

// Needs the registry lock held. Replaces the file set, rebuilds the watcher if it can no longer be
// relied on, then adds and removes only the folders that differ.
base::Status sync_artifact_watcher(WatchRegistry& registry, WindowArtifactWatch& entry, const WatchHost& host,
                                   const std::string& label, std::set<fs::path> files) {
  std::set<fs::path> dirs;
  for (const fs::path& file : files) {
    if (file.has_parent_path() && file.has_filename()) dirs.insert(file.parent_path());
  }
  {
    // The lock must end before any watcher.reset() below: the reset waits for a running sink, and
    // the sink waits for this lock. Storing the files first means events from newly added folders
    // are judged by the new set.
    std::unique_lock lock(entry.files->mutex);
    entry.files->paths = std::move(files);
  }
  if (dirs.empty()) {
    entry.watcher.reset();
    entry.watched_dirs.clear();
    return {};
  }

  const bool rearm = entry.rearm->exchange(false);
  // A missing folder is checked directly as well, since its event may not have been handled yet.
  const bool stale = rearm || (entry.watcher && !entry.watcher->healthy()) ||
                     std::ranges::any_of(entry.watched_dirs, [](const fs::path& d) {
                       std::error_code ec;
                       return !fs::is_directory(d, ec);
                     });
  if (stale) {
    entry.watcher.reset();
    entry.watched_dirs.clear();
  }
  if (!entry.watcher) {
    if (!registry.hub || !registry.hub->healthy()) {
      auto hub = FolderWatchHub::start();
      if (!hub) return std::unexpected(hub.error());
      registry.hub = std::move(*hub);
    }
    HandlerContext context{host.notify, label, entry.files, entry.rearm};
    entry.watcher = std::make_unique<FolderWatcher>(
        registry.hub, [context = std::move(context)](const WatchResult& result) { on_artifact_event(context, result); });
  }

  for (auto it = entry.watched_dirs.begin(); it != entry.watched_dirs.end();) {
    if (dirs.contains(*it)) {
      ++it;
      continue;
    }
    entry.watcher->unwatch(*it);
    it = entry.watched_dirs.erase(it);
  }
  // One failing folder does not stop the others. It stays out of watched_dirs, so the next
  // registration tries it again; the new file set is kept either way.
  std::string errors;
  for (const fs::path& dir : dirs) {
    if (entry.watched_dirs.contains(dir)) continue;
    if (auto watched = entry.watcher->watch(dir); !watched) {
      if (!errors.empty()) errors += "; ";
      errors += watched.error().message;
      continue;
    }
    entry.watched_dirs.insert(dir);
  }
  if (!errors.empty()) return base::fail(errors);
  return {};
}

}  // namespace

base::Status register_artifact_watch(ArtifactWatchState& state, const WatchHost& host, const std::string& label,
                                     const std::vector<std::string>& paths) {
  // Every path is checked before the lock is taken, so one refused path leaves the previous
  // registration as it was.
  std::set<fs::path> files;
  for (const std::string& path : paths) {
    if (!artifact_save::plain_absolute(path) || !host.in_scope(fs::path(path))) return base::fail(kOutsideScopeText);
    files.insert(normalize_watch_path(fs::path(path)));
  }
  auto guard = state.registry.lock();
  if (!guard) return base::fail(base::kPoisonedLockText);
  WatchRegistry& registry = **guard;
  // A window that is gone has nobody to tell; its registration would outlive it.
  if (host.window_exists && !host.window_exists(label)) return {};
  return sync_artifact_watcher(registry, registry.windows[label], host, label, std::move(files));
}

void unwatch_window_artifacts(ArtifactWatchState& state, std::string_view label) {
  WindowArtifactWatch gone;
  {
    auto guard = state.registry.lock();
    if (!guard) return;
    auto& windows = (*guard)->windows;
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return;
    gone = std::move(it->second);
    windows.erase(it);
  }
  // The watcher stops here, outside the lock.
}

}  // namespace artifact_watch
