#pragma once
// JSON views of the application context, for inspection and tests.

#include "base/json.hpp"
#include "src/config/context.hpp"

namespace config {

base::OrderedJson description_json(const AppDescription& description);
base::OrderedJson package_json(const PackageInfo& package);
base::OrderedJson capability_json(const CapabilityEntry& entry);
// The catalogue in full: plugins, default sets, permissions and sets.
base::OrderedJson catalogue_json(const PermissionCatalogue& catalogue);
// Counts per plugin and in total.
base::OrderedJson catalogue_counts_json(const PermissionCatalogue& catalogue);
// The command access table in full, with its counts.
base::OrderedJson access_table_json(const CommandAccessTable& table);
base::OrderedJson assets_json(const AssetProvider& assets);
base::OrderedJson icon_json(const Icon& icon);
// The whole context: description, package, assets summary, icon, catalogue counts and table.
base::OrderedJson context_json(const AppContext& context);

}  // namespace config
