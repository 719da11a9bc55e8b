/*
 * Keeps one logger per name in a process-wide map and writes their records to standard error, with
 * one write lock shared by them all.
 */
#include "kalmero_core/errors/dziennik.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/strumienie.hpp"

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
    // A closed or broken standard error loses the record, never the request.
    std::lock_guard lock(_zapis());
    platform::wypisz_calosc(platform::STANDARDOWE_BLEDY, rekord);
  } catch (...) {
  }
}

const Dziennik& dziennik(const std::string& nazwa) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<Dziennik>> wszystkie;
  std::lock_guard lock(m);
  // Indexing inserts an empty pointer for a new name, which the next line fills. Nothing is erased
  // from the map, so returned references stay valid as long as it lives.
  auto& d = wszystkie[nazwa];
  if (!d) d = std::make_unique<Dziennik>(nazwa);
  return *d;
}

}  // namespace kalmero_core::errors::detail
