// The port of a launch: our own running instance, the base port, a remembered spare port, or
// the first free port above the base.
#include <fstream>
#include <sstream>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/siec.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::desktop_shell {

namespace fs = std::filesystem;

// Decides which port a launch uses and whether an instance of this program already answers there.
// _ustal_port supplies the health probe and the port test as callbacks, and this function only
// orders the checks: a running instance wins over a free port, and an explicit port is never
// swapped for another. The outcome then drives the port file, which keeps a spare port for the
// next launch.
WyborPortu wybierz_port(int domyslny, bool jawny, std::optional<int> zapisany,
                        const std::function<std::optional<Json>(int)>& zyje, const std::function<bool(int)>& zajety,
                        int zakres) {
  if (zyje(domyslny)) return {domyslny, true, false};
  if (jawny) return {domyslny, false, false};
  if (zapisany && *zapisany != domyslny && zyje(*zapisany)) return {*zapisany, true, false};
  if (!zajety(domyslny)) return {domyslny, false, false};
  // The remembered port counts only within the scan range: with base 8000 and zakres 20, 8020
  // qualifies and 8021 does not. It is already on file, so zapamietaj stays false.
  if (zapisany && domyslny < *zapisany && *zapisany <= domyslny + zakres && !zajety(*zapisany))
    return {*zapisany, false, false};
  for (int p = domyslny + 1; p <= domyslny + zakres; ++p) {
    if (!zajety(p)) return {p, false, true};
  }
  // Every candidate is taken: the base port is returned anyway, and the later bind reports the
  // failure.
  return {domyslny, false, false};
}

bool _port_zajety(int port) {
  const std::string host = ustawienia().HOST.empty() ? "127.0.0.1" : ustawienia().HOST;
  std::vector<std::string> hosty{host};
  if (host != "127.0.0.1") hosty.push_back("127.0.0.1");
  // An address an IPv4 socket cannot take (an IPv6 host, say) makes every port count as taken.
  for (const auto& h : hosty) {
    if (!platform::port_wolny(h, port)) return true;
  }
  return false;
}

fs::path _plik_portu() { return support_dir() / "port.txt"; }

std::optional<int> _zapisany_port() {
  try {
    std::ifstream in(_plik_portu(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    auto p = tekst::liczba_calkowita(ss.str());
    if (!p || *p < 1 || *p > 65535) return std::nullopt;  // 0 and ports no system has: none saved
    return static_cast<int>(*p);
  } catch (...) {
    return std::nullopt;
  }
}

bool _nasza_instancja(const Json& odp, int port, int domyslny) {
  if (!odp.is_object() || odp.empty()) return false;
  // A differing konto rejects the answer even when the product matches; a missing one does not.
  if (auto k = odp.find("konto"); k != odp.end() && *k != Json(product::znak_konta())) return false;
  if (auto pr = odp.find("product"); pr != odp.end()) return *pr == Json(ustawienia()._PRODUCT->slug);
  // An answer naming no product is accepted on the base port alone.
  return port == domyslny;
}

int _ustal_port(bool jawny) {
  const int domyslny = ustawienia().PORT;
  auto zyje = [domyslny](int p) -> std::optional<Json> {
    auto odp = alive(0.8, p);
    if (!odp || !_nasza_instancja(*odp, p, domyslny)) return std::nullopt;
    return odp;
  };
  const WyborPortu w = wybierz_port(domyslny, jawny, _zapisany_port(), zyje, _port_zajety);
  if (w.zapamietaj) {
    _log("Port " + std::to_string(domyslny) + " zajmuje inny program — " + ustawienia().APP_NAME + " uruchamia się na porcie " +
         std::to_string(w.port) + ".");
    try {
      std::error_code ec;
      platform::zapisz_trwale(_plik_portu(), std::to_string(w.port), ec);
    } catch (...) {
    }
  } else if (w.port == domyslny && !w.dziala) {
    std::error_code ec;
    fs::remove(_plik_portu(), ec);
  }
  if (w.port != domyslny) platform::setenv(ustawienia()._PRODUCT->env_name("PORT"), std::to_string(w.port));
  return w.port;
}

}  // namespace kalmero_core::desktop_shell
