#pragma once
// A private X server for tests and benchmarks: starts Xvfb on a free display, points DISPLAY
// at it (and GDK at X11, without the accessibility bus) and stops it when destroyed.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/process.hpp"

namespace framework {

class TestDisplay {
 public:
  static base::Result<std::unique_ptr<TestDisplay>> start();
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  // ":<n>"
  const std::string& name() const { return name_; }

 private:
  TestDisplay() = default;
  base::Child server_;
  std::string name_;
};

}  // namespace framework
