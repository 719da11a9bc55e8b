// JSON values as the whole library writes and reads them: members kept in their order, text as
// UTF-8, and a depth limit for JSON that comes from outside.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kalmero_core {

using Json = nlohmann::ordered_json;

// JSON text as UTF-8 with non-ASCII characters kept as themselves; invalid UTF-8 in a string
// is replaced rather than failing.
std::string dump_json(const Json& j);
// Deepest nesting of arrays and objects that JSON from outside may have: deeper values would
// be copied and written out by recursion.
inline constexpr int JSON_MAX_DEPTH = 64;
// Parses JSON text; absent when it is not valid JSON or nests deeper than JSON_MAX_DEPTH.
std::optional<Json> parse_json(std::string_view text);
// True when arrays and objects in `text` nest deeper than JSON_MAX_DEPTH.
bool json_too_deep(std::string_view text);
// False for false, null, 0, "", [] and {}; true for every other value.
bool ustawione(const Json& v);

}  // namespace kalmero_core
