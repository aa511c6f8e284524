#pragma once
// The application context: everything the desktop application framework takes from the
// program's compiled-in configuration, built once at start-up and never changed after.

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"
#include "src/config/access_table.hpp"
#include "src/config/app_description.hpp"
#include "src/config/embedded_assets.hpp"

namespace config {

// The default window icon: 8-bit RGBA, rows top to bottom. The pixels stay in constant data.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The build's icon (constant data of the build, see build_inputs.cpp).
Icon default_window_icon();

struct AppContext {
  AppDescription description;
  PackageInfo package;
  std::unique_ptr<AssetProvider> assets;
  Icon default_icon;
  std::unique_ptr<AccessAuthority> authority;
};

// Builds the context in its fixed order: identity, description, asset provider, package
// information, permission catalogue, command access table, access authority. Fails, naming
// the step, when a compiled-in constant does not parse.
base::Result<AppContext> generate_context(AssetSource assets, const BuildInputs& inputs);
// With this build's own inputs.
base::Result<AppContext> generate_context(AssetSource assets);

// Start-up's context step: runs `generate_context` on a thread of its own with an 8 MiB stack
// and waits for it. When the thread cannot be created, or the context cannot be built, one
// line goes to standard error and the process ends with status 101.
AppContext build_context_or_exit(AssetSource assets, const BuildInputs& inputs);
AppContext build_context_or_exit(AssetSource assets);

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;
inline constexpr int kFatalExitStatus = 101;

}  // namespace config
