#pragma once
// For tests: breaks the job registry's tables as a request that failed while holding their
// locks would.

#include "packages/ofd-host/native/src/jobs.hpp"

namespace ofd {

struct JobRegistryProbe {
  static void poison(JobRegistry& r) {
    r.closed_sessions_.poison();
    r.cancelled_ids_.poison();
    r.active_jobs_.poison();
    r.processes_.poison();
  }
  // The running-processes table only.
  static void poison_processes(JobRegistry& r) { r.processes_.poison(); }
};

}  // namespace ofd
