#pragma once
// The recent-files store "recent-files.json": the managed state caches its snapshot, read from
// the store on first use.

#include <optional>
#include <string_view>

#include "base/guarded.hpp"
#include "base/json.hpp"

namespace recent_files {

struct RecentFiles {
  // The cached snapshot; absent until the store is first read.
  base::Guarded<std::optional<base::Json>> snapshot;
};

// True when the path is one of the recent documents of the store. The store is not kept yet,
// so no path is.
bool is_recent_document(RecentFiles& recent, std::string_view path);

}  // namespace recent_files
