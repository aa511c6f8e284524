#pragma once
// The document service host's state: the running document service child (started on first
// use), the request counter, and the window policy of the document being shown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/process.hpp"

namespace profile_service {

// A running document service: the child process whose standard input takes the requests.
struct DocumentServiceProcess {
  base::Child child;
};

struct WindowPolicy {
  std::optional<std::string> active_document;
  std::optional<std::string> pending_authorization;
  bool saved_fullscreen = false;
};

struct ProfileService {
  // The process slot: no service runs at start.
  base::Guarded<std::optional<DocumentServiceProcess>> process;
  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<std::uint64_t> window_policy_generation{1};
  base::Guarded<WindowPolicy> window_policy;
};

// How shutdown waits for a service to end after its input closed.
inline constexpr int kShutdownChecks = 20;
inline constexpr std::chrono::milliseconds kShutdownInterval{25};

inline constexpr const char* kProcessLockPoisonedText = "the document service process lock is poisoned";

// Takes the running service out of the slot and stops it: closes its input, checks up to 20
// times, 25 ms apart, whether it has ended, and otherwise kills it and waits for it. Nothing
// more when no service runs. A poisoned slot is a fatal error.
void shutdown_document_service(ProfileService& service);

}  // namespace profile_service
