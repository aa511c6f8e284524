#pragma once
// The application context as the framework takes it: window entries, identity, the asset
// provider over the embedded web application, the default icon and the access check.

#include "framework/app.hpp"
#include "src/config/context.hpp"

namespace host {

// The scheme of the app's own content ("tarnwell://localhost/...").
inline constexpr const char* kOwnScheme = "tarnwell";

// The framework's context from the application context.
framework::Context framework_context(config::AppContext context);

}  // namespace host
