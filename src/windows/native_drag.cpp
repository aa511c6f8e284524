/*
 * Keeps the state of one drag in process-wide flags and answers each poll from them together with
 * the live button and Escape state of a `System`. A begin resets the flags, messages of the
 * tracked window then set them, and the poll itself only reads them. The scripted system stands in
 * for the window system: a mutex guards its state, each poll takes one queued sample, and
 * delivered messages enter through the same `native_drag_message`.
 */
#include "src/windows/native_drag.hpp"

namespace native_drag {

namespace {

// Main thread only.
Flags g_flags;

}  // namespace

System& system_for(const framework::AppHandle& app) {
  if (app.headless()) return scripted_system();
  return x11_system();
}

Flags flags() { return g_flags; }

std::int32_t native_drag_available(Handle window) {
  (void)window;
  return 1;
}

bool native_drag_begin(System& system, Handle source, Handle dragged, double grab_x, double grab_y) {
  (void)source;
  (void)grab_x;
  (void)grab_y;
  g_flags = Flags{dragged, false, false};
  system.release_capture();
  // The release may have come before the drag began. Without this, a later press would make the
  // next poll report the button as held again.
  if (!system.keys().left_button) g_flags.finished = true;
  return true;
}

bool native_drag_install(System& system, const framework::Window& window, Handle handle) {
  return system.watch(window, handle);
}

Poll native_drag_poll(System& system) {
  // Must come before the keys are read: the scripted system takes its next sample here, and that
  // sample's action may deliver a message whose flags this poll then reports.
  system.polled();
  const Keys keys = system.keys();
  // Escape read here is not stored, so a poll after its release is no longer cancelled by it,
  // while a cancelled flag lasts until the next begin.
  return Poll{!g_flags.finished && keys.left_button, g_flags.cancelled || keys.escape};
}

void native_drag_message(Handle window, Message message) {
  if (!g_flags.tracked_window || *g_flags.tracked_window != window) return;
  switch (message) {
    case Message::MoveEnded:
      g_flags.finished = true;
      return;
    case Message::GrabBroken:
    case Message::EscapePressed:
      g_flags.cancelled = true;
      return;
    case Message::OtherKeyPressed:
      return;
    case Message::Destroyed:
      g_flags.cancelled = true;
      g_flags.finished = true;
      g_flags.tracked_window.reset();
      return;
  }
}

// ---- The scripted system ---------------------------------------------------------------------

ScriptedSystem& scripted_system() {
  static ScriptedSystem system;
  return system;
}

// `handles_` is left alone, so a label keeps its handle across resets.
void ScriptedSystem::reset(Sample now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
  queue_.clear();
  polls_ = 0;
  released_ = 0;
  fail_pointer_ = false;
  watched_.clear();
  changed_.notify_all();
}

void ScriptedSystem::queue(std::vector<Sample> samples) {
  std::lock_guard lock(mutex_);
  for (Sample& s : samples) queue_.push_back(std::move(s));
}

void ScriptedSystem::set(Sample now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

std::size_t ScriptedSystem::polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

std::size_t ScriptedSystem::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool ScriptedSystem::wait_polls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return polls_ >= count; });
}

void ScriptedSystem::fail_pointer(bool fail) {
  std::lock_guard lock(mutex_);
  fail_pointer_ = fail;
}

Handle ScriptedSystem::handle_of(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(label);
  // Entries are never removed, so the growing size makes each number unique: 0x400000 for the
  // first label, 0x400001 for the second.
  if (it == handles_.end()) it = handles_.emplace(std::string(label), 0x400000 + handles_.size()).first;
  return it->second;
}

std::vector<std::string> ScriptedSystem::watched() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, handle] : watched_) labels.push_back(label);
  return labels;
}

bool ScriptedSystem::deliver(std::string_view label, Message message) {
  Handle handle = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = watched_.find(label);
    if (it == watched_.end()) return false;
    handle = it->second;
    if (message == Message::Destroyed) watched_.erase(it);
  }
  native_drag_message(handle, message);
  return true;
}

base::Result<Handle> ScriptedSystem::handle(const framework::Window& window) { return handle_of(window.label()); }

bool ScriptedSystem::watch(const framework::Window& window, Handle handle) {
  std::lock_guard lock(mutex_);
  watched_.insert_or_assign(window.label(), handle);
  return true;
}

void ScriptedSystem::release_capture() {
  std::lock_guard lock(mutex_);
  ++released_;
}

Keys ScriptedSystem::keys() {
  std::lock_guard lock(mutex_);
  return Keys{now_.button, now_.escape};
}

base::Result<framework::CursorPosition> ScriptedSystem::pointer() {
  std::lock_guard lock(mutex_);
  if (fail_pointer_) return base::fail("the pointer cannot be read");
  return now_.pointer;
}

void ScriptedSystem::polled() {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    ++polls_;
    if (!queue_.empty()) {
      now_ = std::move(queue_.front());
      queue_.pop_front();
      action = std::move(now_.on_poll);
      // The action now lives only in the local variable, so it runs once even if this sample stays
      // the state for many polls.
      now_.on_poll = nullptr;
    }
    changed_.notify_all();
  }
  // Runs without the lock, because an action that calls back into this system would block on the
  // same mutex. A thread in `wait_polls` can therefore wake before the action has finished.
  if (action) action();
}

std::size_t ScriptedSystem::captures_released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

}  // namespace native_drag
