/*
 * Runs a private Xvfb as a child process, learns from its output which display it took, and points
 * this process's environment at it. The object that start() returns owns the server, and its
 * destructor ends it. The environment changes only after the server has reported its display, and
 * is not put back afterwards.
 */
#include "framework/test_display.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace framework {

base::Result<std::unique_ptr<TestDisplay>> TestDisplay::start() {
  base::SpawnOptions options;
  // With "-displayfd 1" Xvfb picks a free display itself and writes its number and a newline to
  // standard output, hence the pipe below.
  options.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1200x24",
                  "-nolisten", "tcp", "-noreset"};
  options.in = base::Stdio::null();
  options.out = base::Stdio::pipe();
  options.err = base::Stdio::null();
  options.new_session = true;
  // A test program that aborts or is killed takes its display with it.
  options.die_with_parent = true;
  auto child = base::spawn(options);
  if (!child) return base::fail("cannot start Xvfb: " + child.error().message);
  // From here on an early return destroys this object, and with it the server.
  std::unique_ptr<TestDisplay> display(new TestDisplay());
  display->server_ = std::move(*child);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("Xvfb did not report its display in time");
    pollfd p{display->server_.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(display->server_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return base::fail("Xvfb ended before it reported its display");
    number.append(buf, static_cast<std::size_t>(n));
  }
  // Output "99\n" is cut to "99", which makes the name ":99".
  number.resize(number.find('\n'));
  display->name_ = ":" + number;
  ::setenv("DISPLAY", display->name_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return display;
}

TestDisplay::~TestDisplay() {
  if (!server_.exited() && server_.pid() > 0) {
    (void)server_.kill(SIGTERM);
    // SIGTERM lets Xvfb remove its lock file and socket; SIGKILL would leave them behind.
    auto ended = server_.wait_for(std::chrono::seconds(10));
    if (!ended || !*ended) {
      (void)server_.kill(SIGKILL);
      (void)server_.wait();
    }
  }
}

}  // namespace framework
