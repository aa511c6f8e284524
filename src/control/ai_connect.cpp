#include "src/control/ai_connect.hpp"

#include "base/folders.hpp"

namespace ai_connect {

std::optional<std::filesystem::path> ai_resources_dir() {
  auto temp = base::private_temp_dir();
  if (!temp) return std::nullopt;
  return *temp / kResourceFolderName;
}

void clear_ai_resources() {
  auto dir = ai_resources_dir();
  if (!dir) return;
  std::error_code ignored;
  std::filesystem::remove_all(*dir, ignored);
}

void refresh_ai_connections() {}

}  // namespace ai_connect
