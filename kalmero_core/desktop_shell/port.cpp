// The port of a launch: our own running instance, the base port, a remembered spare port, or
// the first free port above the base.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::desktop_shell {

namespace fs = std::filesystem;

WyborPortu wybierz_port(int domyslny, bool jawny, std::optional<int> zapisany,
                        const std::function<std::optional<Json>(int)>& zyje, const std::function<bool(int)>& zajety,
                        int zakres) {
  if (zyje(domyslny)) return {domyslny, true, false};
  if (jawny) return {domyslny, false, false};
  if (zapisany && *zapisany != domyslny && zyje(*zapisany)) return {*zapisany, true, false};
  if (!zajety(domyslny)) return {domyslny, false, false};
  if (zapisany && domyslny < *zapisany && *zapisany <= domyslny + zakres && !zajety(*zapisany))
    return {*zapisany, false, false};
  for (int p = domyslny + 1; p <= domyslny + zakres; ++p) {
    if (!zajety(p)) return {p, false, true};
  }
  return {domyslny, false, false};
}

namespace {
#ifdef _WIN32
// Winsock must be started before the first socket or name look-up; the server's start comes later.
void _winsock() {
  static const bool gotowy = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!gotowy) throw std::system_error(WSAGetLastError(), std::system_category(), "WSAStartup");
}
#endif
}  // namespace

std::optional<std::string> _adres_hosta(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return host;
#ifdef _WIN32
  _winsock();
#endif
  addrinfo wskazowki{};
  wskazowki.ai_family = AF_INET;
  wskazowki.ai_socktype = SOCK_STREAM;
  addrinfo* wynik = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &wskazowki, &wynik) != 0 || !wynik) return std::nullopt;
  char tekst_adresu[INET_ADDRSTRLEN] = {};
  const auto* a = reinterpret_cast<const sockaddr_in*>(wynik->ai_addr);
  const bool ok = ::inet_ntop(AF_INET, &a->sin_addr, tekst_adresu, sizeof tekst_adresu) != nullptr;
  ::freeaddrinfo(wynik);
  if (!ok) return std::nullopt;
  return std::string(tekst_adresu);
}

bool _port_zajety(int port) {
  const std::string host = HOST.empty() ? "127.0.0.1" : HOST;
  std::vector<std::string> hosty{host};
  if (host != "127.0.0.1") hosty.push_back("127.0.0.1");
#ifdef _WIN32
  _winsock();
  for (const auto& h : hosty) {
    // SO_EXCLUSIVEADDRUSE, as the server binds: a port another program holds counts as taken.
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    bool ok = port >= 1 && port <= 65535 && ::inet_pton(AF_INET, h.c_str(), &a.sin_addr) == 1 &&
              ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::closesocket(s);
    if (!ok) return true;
  }
  return false;
#else
  for (const auto& h : hosty) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int yes = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
      int err = errno;
      ::close(s);
      throw std::system_error(err, std::generic_category(), "setsockopt");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // An address an IPv4 socket cannot take (an IPv6 host, say) makes every port count as taken.
    bool ok = port >= 1 && port <= 65535 && ::inet_pton(AF_INET, h.c_str(), &a.sin_addr) == 1 &&
              ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (!ok) return true;
  }
  return false;
#endif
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
  if (auto k = odp.find("konto"); k != odp.end() && *k != Json(product::znak_konta())) return false;
  if (auto pr = odp.find("product"); pr != odp.end()) return *pr == Json(_PRODUCT->slug);
  return port == domyslny;
}

int _ustal_port(bool jawny) {
  const int domyslny = PORT;
  auto zyje = [domyslny](int p) -> std::optional<Json> {
    auto odp = alive(0.8, p);
    if (!odp || !_nasza_instancja(*odp, p, domyslny)) return std::nullopt;
    return odp;
  };
  const WyborPortu w = wybierz_port(domyslny, jawny, _zapisany_port(), zyje, _port_zajety);
  if (w.zapamietaj) {
    _log("Port " + std::to_string(domyslny) + " zajmuje inny program — " + APP_NAME + " uruchamia się na porcie " +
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
  if (w.port != domyslny) platform::setenv(_PRODUCT->env_name("PORT"), std::to_string(w.port));
  return w.port;
}

}  // namespace kalmero_core::desktop_shell
