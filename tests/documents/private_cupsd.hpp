#pragma once
// A private CUPS scheduler for the printing tests: its own configuration folder and socket, one
// raw queue "capture" whose backend writes each job's data to a file, set as the default
// destination.
// Clients reach it through CUPS_SERVER=<socket>. The scheduler drops its rights to the "lp"
// account, so it can only be started as root.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/process.hpp"

namespace documents_test {

class PrivateCupsd {
 public:
  // Starts the scheduler in `folder` (created) and adds the capture queue.
  static base::Result<std::unique_ptr<PrivateCupsd>> start(const std::filesystem::path& folder);
  ~PrivateCupsd();

  static std::filesystem::path socket_in(const std::filesystem::path& folder) { return folder / "cups.sock"; }
  const std::filesystem::path& socket() const { return socket_; }
  // Where the capture queue writes the data of its last job.
  const std::filesystem::path& capture() const { return capture_; }
  // Waits until a job has been written whole to the capture file; its bytes.
  base::Result<std::string> wait_for_job(std::chrono::seconds limit) const;
  // The scheduler's error log, for failure messages.
  std::string log() const;

 private:
  PrivateCupsd() = default;
  std::filesystem::path folder_, socket_, capture_;
  base::Child daemon_;
};

}  // namespace documents_test
