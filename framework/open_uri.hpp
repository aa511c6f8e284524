#pragma once
// Opening a link with the desktop's default handler for its scheme.

#include <string>

#include "base/error.hpp"

namespace framework {

// Hands `uri` exactly as given to the default application that the desktop registers for its
// scheme (GIO's default handler: the user's and the system's mimeapps.list and .desktop files).
// The handler is started with the link as one argument, never through a shell. Fails with the
// handler lookup's or the launch's error text, e.g. when no application handles the scheme.
// Callable from any thread; it does not wait for the handler to finish.
base::Status open_uri_with_default_handler(const std::string& uri);

}  // namespace framework
