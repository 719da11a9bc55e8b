// Writes to the standard streams that stay whole, with a watch told of each one beforehand:
// the log's rotation while the program runs lives above this seam (in the shell), the writers
// below it (the server's access lines, the error layer's records).
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kalmero_core/platform.hpp"

namespace kalmero_core::platform {

namespace {
std::atomic<StrazWyjscia> g_straz{nullptr};
}

void ustaw_straz_wyjscia(StrazWyjscia straz) { g_straz.store(straz); }

void zapowiedz_zapis(std::size_t bajty) {
  if (const StrazWyjscia straz = g_straz.load(std::memory_order_acquire)) straz(bajty);
}

bool wypisz_calosc(int fd, std::string_view dane) {
  zapowiedz_zapis(dane.size());
  while (!dane.empty()) {
    const auto n = ::write(fd, dane.data(), dane.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    dane.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kalmero_core::platform
