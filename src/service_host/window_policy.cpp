/*
 * Applies a document's capture policy to a window, as an activation that waits for the service or
 * a release that does not. An activation stores a pending pair of document id and generation under
 * the window_policy lock, gives the lock up while the authorization runs, then takes it again and
 * acts only if its own pair is still pending. A release clears a matching pair and undoes the
 * active document's changes. The command entry checks the caller first, then supplies the real
 * window and the authorizing function.
 */
#include "src/service_host/window_policy.hpp"

#include "src/service_host/service_calls.hpp"

namespace profile_service {

base::Result<base::Json> authorize_document_read(ProfileService& service, const ServiceEnvironment& env,
                                                 const std::string& document_id, std::uint64_t document_index) {
  base::Json params = base::Json::object();
  params["documentId"] = document_id;
  params["documentIndex"] = document_index;
  params["operation"] = "read";
  return request_document_service(service, env, "session.authorize", params);
}

namespace {

base::Json flag(const char* name) {
  base::Json out = base::Json::object();
  out[name] = true;
  return out;
}

base::Result<base::Json> release_document(ProfileService& service, PolicyWindow& window, const std::string& id) {
  auto state = service.window_policy.lock();
  if (!state) return base::fail(kWindowPolicyPoisonedText);
  WindowPolicyState& policy = **state;
  // Only the id is compared, so a release cancels the waiting activation of that document whatever
  // its generation; that activation then answers "ignored".
  if (policy.pending_authorization && policy.pending_authorization->first == id) policy.pending_authorization.reset();
  if (policy.active_document == id) {
    // Full screen is restored first: if that fails, the document stays active and protected, and
    // the release can be repeated.
    if (auto restored = window.set_fullscreen(policy.saved_fullscreen); !restored) {
      return std::unexpected(restored.error());
    }
    (void)window.set_content_protected(false);
    policy.active_document.reset();
  }
  return flag("released");
}

base::Result<base::Json> activate_document(ProfileService& service, PolicyWindow& window,
                                           const WindowPolicyRequest& request, const AuthorizeRead& authorize) {
  // The number tells two activations of the same document apart: with ("A", 4) replaced by ("A",
  // 5), the first answer to come back no longer matches.
  const std::uint64_t generation = service.policy_generation.fetch_add(1);
  {
    auto state = service.window_policy.lock();
    if (!state) return base::fail(kWindowPolicyPoisonedText);
    (*state)->pending_authorization = std::make_pair(request.document_id, generation);
  }

  auto policy_json = authorize(request.document_id, request.document_index);
  if (!policy_json) return std::unexpected(policy_json.error());

  // Held to the end, so the window calls of a competing activation or release cannot mix with
  // these.
  auto state = service.window_policy.lock();
  if (!state) return base::fail(kWindowPolicyPoisonedText);
  WindowPolicyState& policy = **state;
  // An empty optional is unequal to any pair, so a release and a newer activation are both caught
  // here.
  if (policy.pending_authorization != std::make_pair(request.document_id, generation)) return flag("ignored");
  policy.pending_authorization.reset();
  // Saved only when no document is active. Moving from one document to the next must not overwrite
  // the state from before the first.
  if (!policy.active_document) {
    auto fullscreen = window.is_fullscreen();
    if (!fullscreen) return std::unexpected(fullscreen.error());
    policy.saved_fullscreen = *fullscreen;
  }
  // Set before the window calls, so that a failing full-screen switch still leaves a document that
  // a release can undo.
  policy.active_document = request.document_id;

  bool protect = false;
  if (policy_json->is_object()) {
    auto print_screen = policy_json->find("printScreen");
    protect = print_screen != policy_json->end() && print_screen->is_boolean() && !print_screen->get<bool>();
  }
  const char* capture = window.set_content_protected(protect) ? kCaptureProtectionApplied : kCaptureProtectionUnavailable;
  if (request.fullscreen) {
    if (auto set = window.set_fullscreen(*request.fullscreen); !set) return std::unexpected(set.error());
  }
  auto now = window.is_fullscreen();

  base::Json out = base::Json::object();
  out["captureProtection"] = capture;
  out["fullscreen"] = now ? *now : false;
  out["protectedRequested"] = protect;
  return out;
}

}  // namespace

base::Result<base::Json> apply_window_policy(ProfileService& service, PolicyWindow& window,
                                             const WindowPolicyRequest& request, const AuthorizeRead& authorize) {
  if (request.release) return release_document(service, window, request.document_id);
  return activate_document(service, window, request, authorize);
}

base::Result<base::Json> profile_service_window_policy(const framework::AppHandle& app, ProfileService& service,
                                                       const framework::Window& window, const std::string& page_url,
                                                       const WindowPolicyRequest& request) {
  if (auto admitted = ensure_document_service_caller(window.label(), page_url, app.config().scheme); !admitted) {
    return std::unexpected(admitted.error());
  }
  const ServiceEnvironment env = service.environment(app);
  FrameworkPolicyWindow target(window);
  // Capturing by reference works because apply_window_policy calls this before it returns and does
  // not keep it.
  AuthorizeRead authorize = [&](const std::string& id, std::uint64_t index) -> base::Result<base::Json> {
    auto done = app.runtime().block_on([&] { return authorize_document_read(service, env, id, index); });
    if (!done) return std::unexpected(done.error());
    return std::move(*done);
  };
  return apply_window_policy(service, target, request, authorize);
}

}  // namespace profile_service
