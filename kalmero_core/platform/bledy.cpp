/*
 * Lets a system-category code through in the Windows build and yields nothing in others.
 */
#include "kalmero_core/platform/bledy.hpp"

namespace kalmero_core::platform {

std::optional<int> kod_windows(const std::error_code& ec) {
#ifdef _WIN32
  if (ec.category() == std::system_category()) return ec.value();
#else
  (void)ec;
#endif
  return std::nullopt;
}

}  // namespace kalmero_core::platform
