#pragma once
// The async runtime: a pool for command tasks and a blocking pool for file, network and
// child-process work. Both pools start threads on demand (up to their limit) and let idle
// threads end, so a task that waits for a long time never starves the others. The runtime
// counts its work from submission to completion, so that an orderly exit can wait for it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/error.hpp"
#include "framework/responder.hpp"

namespace framework {

class ThreadPool {
 public:
  // A job that hands back a delivery: the delivery runs on the same thread once the job and all
  // it held are gone and the thread no longer counts as busy, so whoever hears of the job's
  // result through it finds the job's thread already accounted for. An empty delivery is none.
  using DeliveringJob = std::function<std::function<void()>()>;

  ThreadPool(std::string name, std::size_t max_threads,
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Stops taking work and drops the queued jobs. Threads without a job end, and the destructor
  // waits until they have ended (per-thread state of the libraries they used included), so a
  // program that goes on to exit has none of them still ending meanwhile. A thread still
  // running a job is not waited for: it finishes its job and then ends by itself.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False when the pool has stopped or no thread could be started for the job.
  bool submit(std::function<void()> job);
  bool submit_delivering(DeliveringJob job);
  std::size_t threads() const;

 struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The work of a runtime that has been submitted and has not ended yet, in both pools. Shared,
// so that a thread may wait for it without holding the runtime itself.
class RuntimeWork {
 public:
  // One job, counted from its creation until it is destroyed (run or dropped).
  class Token {
   public:
    explicit Token(std::shared_ptr<RuntimeWork> work);
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

   private:
    std::shared_ptr<RuntimeWork> work_;
  };

  std::size_t running() const;
  // True once nothing is running, false when `deadline` came first.
  bool wait_idle(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::size_t running_ = 0;
};

class Runtime {
 public:
  Runtime();

  // Starts an asynchronous task. False when the runtime cannot take it.
  bool spawn(std::function<void()> task);

  // Runs `work` on the blocking pool; the future carries its value, or the exception it threw.
  // The future is ready only once `work` and everything it captured are gone.
  template <class F>
  auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto token = std::make_shared<RuntimeWork::Token>(work_);
    auto held = std::make_shared<F>(std::move(work));
    bool queued = blocking_.submit_delivering([promise, token, held]() -> std::function<void()> {
      try {
        if constexpr (std::is_void_v<T>) {
          (*held)();
          return [promise] { promise->set_value(); };
        } else {
          auto value = std::make_shared<T>((*held)());
          return [promise, value] { promise->set_value(std::move(*value)); };
        }
      } catch (...) {
        return [promise, failure = std::current_exception()] { promise->set_exception(failure); };
      }
    });
    if (!queued) {
      std::promise<T> refused;
      refused.set_exception(std::make_exception_ptr(std::runtime_error("the blocking pool is not running")));
      return refused.get_future();
    }
    return future;
  }

  // Runs `work` on the blocking pool and waits for it; a task that threw gives its message.
  template <class F>
  auto block_on(F work) -> base::Result<std::invoke_result_t<F>> {
    auto future = spawn_blocking(std::move(work));
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        future.get();
        return {};
      } else {
        return future.get();
      }
    } catch (const std::exception& e) {
      return base::fail(e.what());
    } catch (...) {
      return base::fail("a blocking task failed");
    }
  }

  // Runs a command's body as a task and answers `responder` with what it gives; a body that
  // throws answers with the exception's message.
  void spawn_command(Responder responder, std::function<Reply()> body);

  // The tasks and blocking jobs not ended yet.
  const std::shared_ptr<RuntimeWork>& work() const { return work_; }

 private:
  std::shared_ptr<RuntimeWork> work_ = std::make_shared<RuntimeWork>();
  ThreadPool tasks_;
  ThreadPool blocking_;
};

}  // namespace framework
