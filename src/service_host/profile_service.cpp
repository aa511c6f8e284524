#include "src/service_host/profile_service.hpp"

#include <thread>

#include "framework/thread.hpp"

namespace profile_service {

void shutdown_document_service(ProfileService& service) {
  std::optional<DocumentServiceProcess> running;
  {
    auto slot = service.process.lock();
    if (!slot) framework::fatal_error(kProcessLockPoisonedText);
    running.swap(**slot);
  }
  if (!running) return;
  base::Child& child = running->child;
  child.close_stdin();
  for (int check = 1;; ++check) {
    auto ended = child.wait_for(std::chrono::milliseconds(0));
    if (!ended || ended->has_value()) return;
    if (check == kShutdownChecks) break;
    std::this_thread::sleep_for(kShutdownInterval);
  }
  (void)child.kill();
  (void)child.wait();
}

}  // namespace profile_service
