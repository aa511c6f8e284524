/*
 * Tracks document jobs across four separately locked tables. A start passes the closed sessions,
 * then the remembered cancellations, then the active limit, and hands back a flag that the active
 * entry shares. Cancelling leaves a timed note for a start still to come, raises that flag and
 * kills the job's process, but frees no slot: finish_job does that. Closing a session or
 * cancelling everything gathers ids first and then cancels them one by one.
 */
#include "packages/ofd-host/native/src/jobs.hpp"

#include <signal.h>

#include <vector>

namespace ofd {

base::Result<CancelFlag> JobRegistry::start_job(std::string_view job_id,
                                                std::string_view session_id) {
  if (job_id.empty() || job_id.size() > kMaxJobIdBytes) return base::fail("Invalid job ID");

  // Held until the job is registered, so a session closed meanwhile cannot gain a job.
  auto closed = lock_or_fault(closed_sessions_);
  if (closed->contains(session_id)) return base::fail("文档会话已关闭");

  {
    auto cancelled = lock_or_fault(cancelled_ids_);
    const auto now = now_();
    // Swept before the lookup, so a stale note cannot refuse a start. The cast drops fractions: an
    // entry 599.9 s old counts as 599 and stays, one of 600 s goes.
    std::erase_if(*cancelled, [&](const auto& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >=
             kCancelledIdLifetime;
    });
    if (auto it = cancelled->find(job_id); it != cancelled->end()) {
      cancelled->erase(it);
      return base::fail("操作已取消");
    }
  }

  auto active = lock_or_fault(active_jobs_);
  // A duplicate id must be refused here: emplace would keep the old entry, and the caller would
  // get a flag that no cancel reaches.
  if (active->size() >= kMaxActiveJobs || active->contains(job_id)) {
    return base::fail("Too many active document jobs");
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  active->emplace(std::string(job_id), ActiveJob{std::string(session_id), flag});
  return flag;
}

void JobRegistry::finish_job(std::string_view job_id) {
  {
    auto active = lock_or_fault(active_jobs_);
    if (auto it = active->find(job_id); it != active->end()) active->erase(it);
  }
  remove_process(job_id);
}

void JobRegistry::cancel_job(std::string_view job_id) {
  if (job_id.size() > kMaxJobIdBytes) return;
  {
    auto cancelled = lock_or_fault(cancelled_ids_);
    // At 2048 entries nothing is written, not even a new time for an id already noted; the flag
    // and the kill below do not depend on it.
    if (cancelled->size() < kMaxCancelledIds) {
      (*cancelled)[std::string(job_id)] = now_();
    }
  }
  {
    auto active = lock_or_fault(active_jobs_);
    if (auto it = active->find(job_id); it != active->end()) {
      it->second.flag->store(true, std::memory_order_release);
    }
  }
  auto processes = lock_or_fault(processes_);
  if (auto it = processes->find(job_id); it != processes->end()) {
    std::lock_guard<std::mutex> hold(it->second->lock);
    // A process that has just ended cannot be signalled; that is no failure here.
    (void)it->second->child.kill(SIGKILL);
  }
}

void JobRegistry::close_session_jobs(std::string_view session_id) {
  {
    // Closing comes before the scan. As start_job holds this lock until it has registered, a
    // racing job is either found below or refused.
    auto closed = lock_or_fault(closed_sessions_);
    closed->emplace(session_id);
  }
  std::vector<std::string> ids;
  {
    auto active = lock_or_fault(active_jobs_);
    for (const auto& [id, job] : *active) {
      if (job.session_id == session_id) ids.push_back(id);
    }
  }
  // cancel_job locks the active table itself, so it runs only after the scan has released it.
  for (const auto& id : ids) cancel_job(id);
}

bool JobRegistry::session_closed(std::string_view session_id) {
  return lock_or_fault(closed_sessions_)->contains(session_id);
}

void JobRegistry::cancel_all_jobs() {
  std::vector<std::string> ids;
  {
    auto active = lock_or_fault(active_jobs_);
    for (const auto& entry : *active) ids.push_back(entry.first);
  }
  for (const auto& id : ids) cancel_job(id);
}

void JobRegistry::cancel_all_at_exit() {
  {
    auto active = active_jobs_.lock_recover();
    for (auto& entry : *active) entry.second.flag->store(true, std::memory_order_release);
  }
  auto processes = processes_.lock_recover();
  for (auto& entry : *processes) {
    std::lock_guard<std::mutex> hold(entry.second->lock);
    (void)entry.second->child.kill(SIGKILL);
  }
}

void JobRegistry::insert_process(std::string job_id, std::shared_ptr<JobProcess> process) {
  auto processes = lock_or_fault(processes_);
  (*processes)[std::move(job_id)] = std::move(process);
}

std::shared_ptr<JobProcess> JobRegistry::remove_process(std::string_view job_id) {
  auto processes = lock_or_fault(processes_);
  auto it = processes->find(job_id);
  if (it == processes->end()) return nullptr;
  // Moved out before the erase destroys the entry; the caller's share then keeps the process
  // object alive.
  auto process = std::move(it->second);
  processes->erase(it);
  return process;
}

std::size_t JobRegistry::active_count() { return lock_or_fault(active_jobs_)->size(); }

bool JobRegistry::has_process(std::string_view job_id) {
  return lock_or_fault(processes_)->contains(job_id);
}

}  // namespace ofd
