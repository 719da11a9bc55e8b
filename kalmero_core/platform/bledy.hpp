// What a std::error_code of this build's system category holds.
#pragma once

#include <optional>
#include <system_error>

namespace kalmero_core::platform {

// The Windows system error code `ec` carries: its value when it is of the system category in
// the Windows build (where that category holds the system's codes, not errno values); absent
// elsewhere.
std::optional<int> kod_windows(const std::error_code& ec);

}  // namespace kalmero_core::platform
