#include "kalmero_core/errors/dziennik.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace kalmero_core::errors::detail {

namespace {
std::mutex& _zapis() {
  static std::mutex m;
  return m;
}
}  // namespace

void Dziennik::zapisz(Poziom poziom, std::string_view tekst) const {
  if (poziom < Poziom::warning) return;
  try {
    std::string rekord(tekst);
    rekord += '\n';
    std::lock_guard lock(_zapis());
    const char* p = rekord.data();
    size_t zostalo = rekord.size();
    while (zostalo > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, zostalo);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed or broken standard error loses the record, never the request
      p += n;
      zostalo -= static_cast<size_t>(n);
    }
  } catch (...) {
  }
}

const Dziennik& dziennik(const std::string& nazwa) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<Dziennik>> wszystkie;
  std::lock_guard lock(m);
  auto& d = wszystkie[nazwa];
  if (!d) d = std::make_unique<Dziennik>(nazwa);
  return *d;
}

}  // namespace kalmero_core::errors::detail
