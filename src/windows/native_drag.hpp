#pragma once
// The native drag module: what the native tab drag needs of the window system. It remembers
// which window is being dragged, watches that window (its Escape key presses, a broken pointer
// grab, its destruction) and answers whether the left mouse button is still held and whether
// the drag was cancelled. Escape held anywhere on the desktop cancels too.
//
// The window system sits behind `System`: on X11 the global button and Escape state come from
// XQueryPointer and XQueryKeymap, the pointer from XQueryPointer (physical pixels), and each
// tab window is watched through GTK signal handlers; on the headless backend a scripted system
// plays a timeline of pointer, button and Escape states.
//
// Everything here runs on the main thread: the flags are plain values without a lock. There is
// one set of flags for the whole process, as there is at most one native drag at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "framework/app.hpp"

namespace native_drag {

// A window's native handle: the X11 window id (headless: a number the scripted system gives).
using Handle = std::uint64_t;

// What the window system reports about a watched window.
enum class Message {
  MoveEnded,        // the window left a move or size loop of the window system
  GrabBroken,       // the window system took the pointer away (a modal grab, another client)
  EscapePressed,    // a key press of Escape in the window
  OtherKeyPressed,  // any other key press
  Destroyed,        // the window is being destroyed
};

struct Keys {
  bool left_button = false;  // the left button is down, anywhere
  bool escape = false;       // Escape is down, anywhere
};

class System {
 public:
  virtual ~System() = default;
  virtual base::Result<Handle> handle(const framework::Window& window) = 0;
  // Starts reporting the window's messages to native_drag_message until it is destroyed. False
  // when the window cannot be watched.
  virtual bool watch(const framework::Window& window, Handle handle) = 0;
  // Gives up the pointer grab that a press left with a window of this program.
  virtual void release_capture() = 0;
  // The global state of the left button and the Escape key.
  virtual Keys keys() = 0;
  // The pointer on the screen, physical pixels.
  virtual base::Result<framework::CursorPosition> pointer() = 0;
  // Told at the start of every poll (a scripted system moves on to its next state).
  virtual void polled() {}
};

// The system of the application's backend: X11 for GTK windows, the scripted one when headless.
System& system_for(const framework::AppHandle& app);
System& x11_system();

// ---- The module ------------------------------------------------------------------------------

struct Flags {
  std::optional<Handle> tracked_window;  // the window being dragged, until it is destroyed
  bool finished = false;          // the drag is over for the module
  bool cancelled = false;         // the drag was cancelled
};
// The module's flags as they stand (for the drag's tests).
Flags flags();

// Native dragging is always available.
std::int32_t native_drag_available(Handle window);
// Tracks `dragged` with fresh flags and gives up the pointer grab; a left button already up
// finishes the drag at once. Always true. The source and the grab point are not used.
bool native_drag_begin(System& system, Handle source, Handle dragged, double grab_x, double grab_y);
// Starts watching a tab window (its messages reach native_drag_message).
bool native_drag_install(System& system, const framework::Window& window, Handle handle);

struct Poll {
  bool held = false;       // the button is still down and the drag not finished
  bool cancelled = false;  // a cancel was seen, or Escape is down
};
Poll native_drag_poll(System& system);

// A message of a watched window: only the tracked window's messages change a flag.
void native_drag_message(Handle window, Message message);

// ---- The scripted system of the headless backend -----------------------------------------------

// One state of the scripted window system.
struct Sample {
  bool button = false;
  bool escape = false;
  framework::CursorPosition pointer;
  // Run on the main thread when a poll takes this sample, before the state is read.
  std::function<void()> on_poll;
};

class ScriptedSystem : public System {
 public:
  // Forgets the timeline, the counts and the watches; `now` is the state until the next poll.
  void reset(Sample now = {});
  // Samples that the next polls take, one each; the last one taken stays the state.
  void queue(std::vector<Sample> samples);
  // Replaces the state at once (no poll needed).
  void set(Sample now);
  // Polls so far; samples not yet taken.
  std::size_t polls() const;
  std::size_t queued() const;
  // Waits until at least `count` polls have run.
  bool wait_polls(std::size_t count, std::chrono::milliseconds timeout);
  // Makes the pointer unreadable (or readable again).
  void fail_pointer(bool fail);
  // The handle given to the window with that label; the labels of the watched windows.
  Handle handle_of(std::string_view label);
  std::vector<std::string> watched() const;
  // Delivers a window-system message to the watched window with that label, as the window
  // system would. Main thread only. False when that window is not watched.
  bool deliver(std::string_view label, Message message);

  base::Result<Handle> handle(const framework::Window& window) override;
  bool watch(const framework::Window& window, Handle handle) override;
  void release_capture() override;
  Keys keys() override;
  base::Result<framework::CursorPosition> pointer() override;
  void polled() override;

  // How often the pointer grab was given up.
  std::size_t captures_released() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Sample now_;
  std::deque<Sample> queue_;
  std::size_t polls_ = 0;
  std::size_t released_ = 0;
  bool fail_pointer_ = false;
  std::map<std::string, Handle, std::less<>> handles_;
  std::map<std::string, Handle, std::less<>> watched_;
};

ScriptedSystem& scripted_system();

}  // namespace native_drag
