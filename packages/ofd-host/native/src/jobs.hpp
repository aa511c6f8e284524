#pragma once
// The job registry: which long jobs run, for which session, which ids were cancelled, which
// sessions were closed, and which engine process a job waits for.
//
// Lock order: closed sessions before cancelled ids and before active jobs (start_job holds the
// closed sessions while it takes the other two in turn); the running-processes table before a
// process lock; never a process lock while taking the table. No other lock spans two tables.
//
// A lock left poisoned by a failed holder makes every later operation on that table a program
// fault (InternalFault), which the request loop answers as a failed request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/process.hpp"

namespace ofd {

// A fault of the program itself (a poisoned lock), as opposed to an error result. Only the
// request loop catches it.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Locks a guarded table, turning a poisoned lock into an InternalFault.
template <class T>
typename base::Guarded<T>::Guard lock_or_fault(base::Guarded<T>& guarded) {
  auto guard = guarded.lock();
  if (!guard) throw InternalFault(base::kPoisonedLockText);
  return std::move(*guard);
}

// Raised once, never lowered; read and set without a lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline bool is_cancelled(const CancelFlag& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// An engine process a job waits for, behind a lock of its own.
struct JobProcess {
  std::mutex lock;
  base::Child child;
};

inline constexpr std::size_t kMaxActiveJobs = 8;
inline constexpr std::size_t kMaxCancelledIds = 2048;
inline constexpr std::size_t kMaxJobIdBytes = 100;
inline constexpr std::chrono::seconds kCancelledIdLifetime{600};

class JobRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  JobRegistry() : now_(&Clock::now) {}
  // Tests drive the monotonic clock.
  explicit JobRegistry(Now now) : now_(std::move(now)) {}

  // Registers an active job. Errors: "Invalid job ID", "文档会话已关闭", "操作已取消",
  // "Too many active document jobs".
  base::Result<CancelFlag> start_job(std::string_view job_id, std::string_view session_id);
  void finish_job(std::string_view job_id);
  void cancel_job(std::string_view job_id);
  void close_session_jobs(std::string_view session_id);
  // Whether close_session_jobs has closed the session.
  bool session_closed(std::string_view session_id);
  void cancel_all_jobs();
  // At exit: raises every active job's flag and kills every engine process, going on through
  // locks that a failed request poisoned, since the process is ending anyway.
  void cancel_all_at_exit();

  // The running-processes table of the media process runner.
  void insert_process(std::string job_id, std::shared_ptr<JobProcess> process);
  std::shared_ptr<JobProcess> remove_process(std::string_view job_id);

  // For tests and diagnostics.
  std::size_t active_count();
  bool has_process(std::string_view job_id);

 private:
  struct ActiveJob {
    std::string session_id;
    CancelFlag flag;
  };

  friend struct JobRegistryProbe;  // tests poison the tables

  Now now_;
  base::Guarded<std::set<std::string, std::less<>>> closed_sessions_;
  base::Guarded<std::map<std::string, Clock::time_point, std::less<>>> cancelled_ids_;
  base::Guarded<std::map<std::string, ActiveJob, std::less<>>> active_jobs_;
  base::Guarded<std::map<std::string, std::shared_ptr<JobProcess>, std::less<>>> processes_;
};

}  // namespace ofd
