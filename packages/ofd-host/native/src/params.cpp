/*
 * Every reader goes through find_param and then tests the JSON type itself, so a missing member
 * and one of the wrong kind end the same way: an error, no value, false or 0.
 */
#include "packages/ofd-host/native/src/params.hpp"

namespace ofd {

const base::Json* find_param(const base::Json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  // The pointer refers into params, so it may be used only while params is alive and unchanged.
  return it == params.end() ? nullptr : &*it;
}

base::Result<std::string> required_string_param(const base::Json& params, std::string_view name) {
  const base::Json* value = find_param(params, name);
  if (value == nullptr || !value->is_string()) return base::fail("Missing " + std::string(name));
  return value->get<std::string>();
}

std::uint64_t document_index_param(const base::Json& params) {
  const base::Json* value = find_param(params, "documentIndex");
  if (value == nullptr) return 0;
  // A value that json_u64 does not accept, such as -1, 1.5 or the string "1", gives index 0, just
  // as an absent member does.
  return base::json_u64(*value).value_or(0);
}

std::optional<std::string> optional_string_param(const base::Json& params, std::string_view name) {
  const base::Json* value = find_param(params, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool flag_param(const base::Json& params, std::string_view name) {
  const base::Json* value = find_param(params, name);
  // The kind is tested before get, so a number or the string "true" gives false.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

base::Result<bool> required_bool_param(const base::Json& params, std::string_view name) {
  const base::Json* value = find_param(params, name);
  if (value == nullptr || !value->is_boolean()) return base::fail("Missing " + std::string(name));
  return value->get<bool>();
}

}  // namespace ofd
