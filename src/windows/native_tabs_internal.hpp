#pragma once
// Helpers shared by the tab model's source files.

#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "framework/app.hpp"

namespace native_tabs::detail {

inline std::unexpected<base::Error> poisoned() { return base::fail(base::kPoisonedLockText); }

// kNotDocumentWindowText unless the label passes the document-window test.
base::Status require_document_window(std::string_view label);

// Asks the event loop to destroy the window with the label, if it still exists then; no close
// request is raised. Not awaited: a window may ask for its own removal from inside one of its
// calls. Fails only when the request cannot be posted.
base::Status post_destroy(const framework::AppHandle& app, const std::string& label);

// Runs `job` on the blocking pool without waiting for it. The runtime's text when the pool
// does not take it (the job then never runs). `job` must not throw.
inline base::Status run_blocking(const framework::AppHandle& app, std::function<void()> job) {
  auto future = app.runtime().spawn_blocking(std::move(job));
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
  try {
    future.get();
    return {};
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

}  // namespace native_tabs::detail
