#include "src/documents/recent_files.hpp"

namespace recent_files {

bool is_recent_document(RecentFiles& recent, std::string_view path) {
  (void)recent;
  (void)path;
  return false;
}

}  // namespace recent_files
