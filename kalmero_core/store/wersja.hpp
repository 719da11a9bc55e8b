// Private to the store: whether the database changed since an earlier look.
#pragma once

#include <cstdint>
#include <optional>

namespace kalmero_core::store {

// A mark that changes whenever any connection commits to the database: the idle connection's
// data version with the number of that connection. Absent when there is no idle connection.
std::optional<std::pair<std::uint64_t, std::int64_t>> _wersja_bazy();

}  // namespace kalmero_core::store
