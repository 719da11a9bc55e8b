#include <chrono>
#include <cstdint>
#include <random>
#include <utility>

#include "kalmero_core/errors/obsluga_bledow.hpp"
#include "kalmero_core/platform.hpp"

namespace kalmero_core::errors::detail {

double zegar_monotoniczny() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string znak_bledu() {
  unsigned char bajty[4];
  if (!platform::random_bytes(bajty, sizeof bajty)) {
    std::random_device rd;
    const auto los = rd();
    for (int i = 0; i < 4; ++i) bajty[i] = static_cast<unsigned char>(los >> (8 * i));
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string znak;
  for (unsigned char b : bajty) {
    znak += HEX[b >> 4];
    znak += HEX[b & 0xf];
  }
  return znak;
}

std::optional<long long> OknoRaportow::przyjmij(double teraz) {
  std::lock_guard lock(mutex_);
  if (teraz - start_ > OKNO_S) {
    start_ = teraz;
    licznik_ = 0;
  }
  if (++licznik_ > MAKS) {
    ++pominiete_;
    return std::nullopt;
  }
  return std::exchange(pominiete_, 0);
}

}  // namespace kalmero_core::errors::detail
