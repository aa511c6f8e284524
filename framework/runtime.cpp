#include "framework/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/thread.hpp"

namespace framework {

struct ThreadPool::Shared {
  // A started thread: its handle, and whether it is running a job.
  struct Worker {
    Thread thread;
    bool busy = false;
  };

  std::string name;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<DeliveringJob> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopped = false;
  std::size_t next_id = 0;
  // The threads of the pool by id, until they end or the pool is destroyed.
  std::map<std::size_t, Worker> workers;
  // Threads that ended after their idle time, still to be joined.
  std::vector<Thread> ended;
};

namespace {

// The pool and id of the pool thread running here, if any.
thread_local const ThreadPool::Shared* t_pool = nullptr;
thread_local std::size_t t_worker_id = 0;

void set_busy(ThreadPool::Shared& s, std::size_t id, bool busy) {
  if (auto it = s.workers.find(id); it != s.workers.end()) it->second.busy = busy;
}

void worker(std::shared_ptr<ThreadPool::Shared> s, std::size_t id) {
  t_pool = s.get();
  t_worker_id = id;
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
    set_busy(*s, id, true);
    lock.unlock();
    std::function<void()> deliver = job();
    lock.lock();
    set_busy(*s, id, false);
    lock.unlock();
    // The job's state (its count in the runtime's work among it) ends, then its result is
    // handed over: from the moment anyone can know the job has ended, this thread no longer
    // counts as busy, and a pool destroyed from then on waits for it.
    job = nullptr;
    if (deliver) deliver();
    deliver = nullptr;
    lock.lock();
  }
  --s->threads;
  // Ended after its idle time while the pool goes on: the next submit or the pool's end joins it.
  if (auto it = s->workers.find(id); it != s->workers.end()) {
    s->ended.push_back(std::move(it->second.thread));
    s->workers.erase(it);
  }
}

void join_all(std::vector<Thread>& threads) {
  for (Thread& t : threads) t.join();
  threads.clear();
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
  std::deque<DeliveringJob> dropped;
  std::vector<Thread> ending;
  std::map<std::size_t, Shared::Worker> busy;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    dropped.swap(shared_->queue);
    shared_->wake.notify_all();
    ending = std::move(shared_->ended);
    shared_->ended.clear();
    for (auto& [id, w] : shared_->workers) {
      // A pool destroyed by one of its own threads (the last owner released by a job) lets
      // that thread go too: it cannot wait for itself.
      if (w.busy || (t_pool == shared_.get() && t_worker_id == id)) {
        busy.emplace(id, std::move(w));
      } else {
        ending.push_back(std::move(w.thread));
      }
    }
    shared_->workers.clear();
  }
  dropped.clear();
  // Threads still running a job are let go (their handles detach here); the others are ending now.
  busy.clear();
  join_all(ending);
}

bool ThreadPool::submit(std::function<void()> job) {
  return submit_delivering([job = std::move(job)]() -> std::function<void()> {
    job();
    return {};
  });
}

bool ThreadPool::submit_delivering(DeliveringJob job) {
  std::vector<Thread> ended;
  bool queued = [&] {
    std::unique_lock lock(shared_->mutex);
    ended.swap(shared_->ended);
    if (shared_->stopped) return false;
    shared_->queue.push_back(std::move(job));
    if (shared_->idle >= shared_->queue.size()) {
      shared_->wake.notify_one();
      return true;
    }
    if (shared_->threads < shared_->max_threads) {
      const std::size_t id = shared_->next_id++;
      auto thread = spawn_thread({shared_->name, 0}, [s = shared_, id] { worker(s, id); });
      if (thread) {
        ++shared_->threads;
        shared_->workers.emplace(id, Shared::Worker{std::move(*thread), false});
      } else if (shared_->threads == 0) {
        shared_->queue.pop_back();
        return false;
      }
    }
    shared_->wake.notify_one();
    return true;
  }();
  join_all(ended);
  return queued;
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
