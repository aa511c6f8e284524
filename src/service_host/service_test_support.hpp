#pragma once
// A private home for the document service host's tests: an executable folder holding the
// service program (a link to the real service or to the stand-in stub), a resource folder, and
// the per-user data folders.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.hpp"
#include "base/test_support.hpp"
#include "src/service_host/profile_service.hpp"

namespace profile_service::testing {

namespace fs = std::filesystem;

inline const fs::path kRealService = OFD_SERVICE_PROGRAM;
inline const fs::path kStubService = SERVICE_STUB_PROGRAM;

class ServiceHome {
 public:
  explicit ServiceHome(const fs::path& program = kStubService) {
    base::ignore_sigpipe();
    fs::create_directories(bin());
    fs::create_directories(resources());
    if (!program.empty()) fs::create_symlink(program, bin() / kServiceProgramStem);
  }

  fs::path bin() const { return dir / "bin"; }
  fs::path resources() const { return dir / "resources"; }
  fs::path state() const { return dir / "roaming" / "com.morvane.office" / kStateFolderName; }
  fs::path input() const { return dir / "local" / "com.morvane.office" / kInputFolderName; }
  fs::path sessions() const { return state() / kSessionsFolderName; }

  ServiceEnvironment env() const {
    ServiceEnvironment e;
    e.executable_path = [b = bin()]() -> base::Result<fs::path> { return b / "tarnwell-app"; };
    e.resource_dir = [r = resources()]() -> base::Result<fs::path> { return r; };
    e.app_data_dir = [d = dir / "roaming" / "com.morvane.office"]() -> base::Result<fs::path> { return d; };
    e.app_local_data_dir = [d = dir / "local" / "com.morvane.office"]() -> base::Result<fs::path> { return d; };
    return e;
  }

  base::testing::TempDir dir;
};

// The process id of the child in the slot, or -1.
inline pid_t running_pid(ProfileService& service) {
  auto slot = service.process.lock();
  if (!slot || !**slot) return -1;
  return (**slot)->pid;
}

// Stops what a test left running.
struct StopAtEnd {
  ProfileService& service;
  ~StopAtEnd() { shutdown_document_service(service); }
};

}  // namespace profile_service::testing
