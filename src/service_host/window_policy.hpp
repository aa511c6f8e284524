#pragma once
// The window capture policy: when the web application shows a document, the host asks the
// service for the document's policy ("session.authorize", operation "read"), shuts the calling
// window out of screen capture when the document forbids it, and may switch the window to or
// from full screen; when the document is left, the protection is lifted and the window's
// full-screen state restored. One state per application; the latest activation wins.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "src/service_host/profile_service.hpp"

namespace profile_service {

inline constexpr const char* kCaptureProtectionApplied = "windowApi";
inline constexpr const char* kCaptureProtectionUnavailable = "unavailable";

// The calling window, as the policy acts on it.
class PolicyWindow {
 public:
  virtual ~PolicyWindow() = default;
  virtual base::Status set_content_protected(bool on) = 0;
  virtual base::Status set_fullscreen(bool on) = 0;
  virtual base::Result<bool> is_fullscreen() = 0;
};

// A framework window (each call is carried to the main thread).
class FrameworkPolicyWindow : public PolicyWindow {
 public:
  explicit FrameworkPolicyWindow(framework::Window window) : window_(std::move(window)) {}
  base::Status set_content_protected(bool on) override { return window_.set_content_protected(on); }
  base::Status set_fullscreen(bool on) override { return window_.set_fullscreen(on); }
  base::Result<bool> is_fullscreen() override { return window_.is_fullscreen(); }

 private:
  framework::Window window_;
};

struct WindowPolicyRequest {
  std::string document_id;
  std::uint64_t document_index = 0;
  std::optional<bool> fullscreen;
  bool release = false;
};

// Asks the service for one document's policy (blocking, no lock held).
using AuthorizeRead = std::function<base::Result<base::Json>(const std::string& document_id,
                                                             std::uint64_t document_index)>;

// "session.authorize" {documentId, documentIndex, operation "read"}: the document's policy.
base::Result<base::Json> authorize_document_read(ProfileService& service, const ServiceEnvironment& env,
                                                 const std::string& document_id, std::uint64_t document_index);

// One activation or release on `window`: {"released": true}, {"ignored": true}, or
// {"captureProtection", "fullscreen", "protectedRequested"}.
base::Result<base::Json> apply_window_policy(ProfileService& service, PolicyWindow& window,
                                             const WindowPolicyRequest& request, const AuthorizeRead& authorize);

// The command's body after its arguments: the caller guard, then apply_window_policy with the
// authorization on the runtime's blocking pool.
base::Result<base::Json> profile_service_window_policy(const framework::AppHandle& app, ProfileService& service,
                                                       const framework::Window& window, const std::string& page_url,
                                                       const WindowPolicyRequest& request);

}  // namespace profile_service
