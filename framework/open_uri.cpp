/*
 * Launches a link through GIO and turns a failure into a status with its message.
 */
#include "framework/open_uri.hpp"

#include <gio/gio.h>

namespace framework {

base::Status open_uri_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // Copied first, because g_clear_error frees the message.
  std::string text = error != nullptr && error->message != nullptr ? error->message : "no application handles the link";
  g_clear_error(&error);
  return base::fail(std::move(text));
}

}  // namespace framework
