#pragma once
// Threads with a name and a stack size of their choosing, and the fatal-error exit.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace framework {

// The exit status of a fatal error.
inline constexpr int kFatalExitStatus = 101;

// Writes the message as one line to standard error and ends the process with status 101.
[[noreturn]] void fatal_error(std::string_view message);

struct ThreadOptions {
  // Shown by the system (at most 15 bytes are kept); empty leaves the thread unnamed.
  std::string name;
  // 0 keeps the system's default stack size.
  std::size_t stack_size = 0;
};

// A started thread that can be waited for. Destroying it without join() detaches it.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return started_; }
  void join();

 private:
  friend base::Result<Thread> spawn_thread(const ThreadOptions&, std::function<void()>);
  unsigned long handle_ = 0;
  bool started_ = false;
};

// Errors: "failed to spawn thread: " and the system's error text.
base::Result<Thread> spawn_thread(const ThreadOptions& options, std::function<void()> body);

// Runs `body` on a new thread with the given options and waits for its value.
template <class T>
base::Result<T> run_on_thread(const ThreadOptions& options, std::function<T()> body) {
  std::optional<T> value;
  auto thread = spawn_thread(options, [&] { value.emplace(body()); });
  if (!thread) return std::unexpected(thread.error());
  thread->join();
  return std::move(*value);
}

}  // namespace framework
