#pragma once
// Readers of a request's params, shared by every method of the document service.
//
// Params is the JSON value of the request's "params" member; members are read by name, and when
// params is not a JSON object every member counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ofd {

// The member of that name, or null when params is not an object or has no such member.
const base::Json* find_param(const base::Json& params, std::string_view name);
// A JSON string member (the empty string included), else "Missing <name>".
base::Result<std::string> required_string_param(const base::Json& params, std::string_view name);
// "documentIndex" as a non-negative integer; 0 for anything else.
std::uint64_t document_index_param(const base::Json& params);
// A JSON string member, else none.
std::optional<std::string> optional_string_param(const base::Json& params, std::string_view name);
// JSON true, else false.
bool flag_param(const base::Json& params, std::string_view name);
// JSON true or false, else "Missing <name>".
base::Result<bool> required_bool_param(const base::Json& params, std::string_view name);

}  // namespace ofd
