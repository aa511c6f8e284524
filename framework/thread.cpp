/*
 * Wraps POSIX threads in a move-only handle and provides the fatal-error exit. spawn_thread()
 * passes the name and body to thread_main() in a heap record that changes owner once the thread
 * exists. While started_ is set, the handle still owes the system one join or detach.
 */
#include "framework/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace framework {

void fatal_error(std::string_view message) {
  std::fflush(stdout);
  std::string line(message);
  // Added to the copy so that a single write() carries text and line end together.
  line.push_back('\n');
  (void)!::write(2, line.data(), line.size());
  ::_exit(kFatalExitStatus);
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must be let go first: once its handle is overwritten, nothing could
    // join or detach it.
    if (started_) pthread_detach(static_cast<pthread_t>(handle_));
    handle_ = std::exchange(other.handle_, 0);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (started_) pthread_detach(static_cast<pthread_t>(handle_));
}

void Thread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    // Linux refuses a name over 15 bytes instead of cutting it; "single-instance" just fits.
    std::string shortened = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortened.c_str());
  }
  start->body();
  return nullptr;
}

}  // namespace

base::Result<Thread> spawn_thread(const ThreadOptions& options, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return base::fail("failed to spawn thread: " + base::os_error_text(rc), rc);
    }
  }
  auto* start = new Start{options.name, std::move(body)};
  pthread_t handle{};
  int rc = pthread_create(&handle, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the record over, so it is still owned here.
    delete start;
    return base::fail("failed to spawn thread: " + base::os_error_text(rc), rc);
  }
  Thread t;
  t.handle_ = static_cast<unsigned long>(handle);
  t.started_ = true;
  return t;
}

}  // namespace framework
