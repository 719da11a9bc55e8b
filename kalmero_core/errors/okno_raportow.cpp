/*
 * Supplies the error layer's clock and error marks, and limits how many records a window lets into
 * the log.
 */
#include <chrono>
#include <cstdint>
#include <utility>

#include "kalmero_core/errors/obsluga_bledow.hpp"
#include "kalmero_core/platform.hpp"

namespace kalmero_core::errors::detail {

double zegar_monotoniczny() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string znak_bledu() { return platform::losowe_hex(4); }

std::optional<long long> OknoRaportow::przyjmij(double teraz) {
  std::lock_guard lock(mutex_);
  if (teraz - start_ > OKNO_S) {
    start_ = teraz;
    licznik_ = 0;
  }
  // With MAKS at 20, the 21st record of a window is left out. The tally of those left out survives
  // the reset above.
  if (++licznik_ > MAKS) {
    ++pominiete_;
    return std::nullopt;
  }
  return std::exchange(pominiete_, 0);
}

}  // namespace kalmero_core::errors::detail
