#include "framework/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "framework/thread.hpp"

namespace framework {

struct ThreadPool::Shared {
  std::string name;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopped = false;
};

namespace {

void worker(std::shared_ptr<ThreadPool::Shared> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->queue.empty() && !s->stopped) {
      ++s->idle;
      bool woke = s->wake.wait_for(lock, s->idle_timeout,
                                   [&] { return !s->queue.empty() || s->stopped; });
      --s->idle;
      if (!woke) break;
    }
    if (s->stopped || s->queue.empty()) break;
    auto job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --s->threads;
}

}  // namespace

ThreadPool::ThreadPool(std::string name, std::size_t max_threads,
                       std::chrono::milliseconds idle_timeout)
    : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
  shared_->idle_timeout = idle_timeout;
}

ThreadPool::~ThreadPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
  shared_->queue.clear();
  shared_->wake.notify_all();
}

bool ThreadPool::submit(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopped) return false;
  shared_->queue.push_back(std::move(job));
  if (shared_->idle >= shared_->queue.size()) {
    shared_->wake.notify_one();
    return true;
  }
  if (shared_->threads < shared_->max_threads) {
    ++shared_->threads;
    auto thread = spawn_thread({shared_->name, 0}, [s = shared_] { worker(s); });
    if (!thread) {
      --shared_->threads;
      if (shared_->threads == 0) {
        shared_->queue.pop_back();
        return false;
      }
    }
  }
  shared_->wake.notify_one();
  return true;
}

std::size_t ThreadPool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

RuntimeWork::Token::Token(std::shared_ptr<RuntimeWork> work) : work_(std::move(work)) {
  std::lock_guard lock(work_->mutex_);
  ++work_->running_;
}

RuntimeWork::Token::~Token() {
  std::lock_guard lock(work_->mutex_);
  if (--work_->running_ == 0) work_->idle_.notify_all();
}

std::size_t RuntimeWork::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool RuntimeWork::wait_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

Runtime::Runtime() : tasks_("async-worker", 256), blocking_("blocking-pool", 512) {}

bool Runtime::spawn(std::function<void()> task) {
  auto token = std::make_shared<RuntimeWork::Token>(work_);
  return tasks_.submit([token, task = std::move(task)] { task(); });
}

void Runtime::spawn_command(Responder responder, std::function<Reply()> body) {
  bool started = spawn([responder, body = std::move(body)] {
    try {
      responder.reply(body());
    } catch (const std::exception& e) {
      responder.error(e.what());
    } catch (...) {
      responder.error("the command's task failed");
    }
  });
  if (!started) responder.error("the async runtime is not running");
}

}  // namespace framework
