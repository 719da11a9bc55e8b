/*
 * Resolves host names and tests ports by one body of code over two socket interfaces. The small
 * helpers at the top hide what differs: the handle type, the invalid value, the error source and
 * the close call. Functions that need Winsock running call `_winsock` first, which does nothing on
 * POSIX systems.
 */
#include "kalmero_core/platform/siec.hpp"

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

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kalmero_core::platform {

namespace {
#ifdef _WIN32
using Gniazdo = SOCKET;
const Gniazdo BRAK_GNIAZDA = INVALID_SOCKET;
int _blad_gniazda() { return WSAGetLastError(); }
const std::error_category& _kategoria() { return std::system_category(); }
void _zamknij(Gniazdo s) { ::closesocket(s); }

// Winsock must be started before the first socket or name look-up; the server's start comes later.
void _winsock() {
  // A static local runs the start once, on the first call, even when several threads arrive
  // together; its result is kept for later calls.
  static const bool gotowy = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!gotowy) throw std::system_error(WSAGetLastError(), std::system_category(), "WSAStartup");
}
#else
using Gniazdo = int;
const Gniazdo BRAK_GNIAZDA = -1;
int _blad_gniazda() { return errno; }
const std::error_category& _kategoria() { return std::generic_category(); }
void _zamknij(Gniazdo s) { ::close(s); }
void _winsock() {}
#endif
}  // namespace

std::optional<std::string> adres_hosta(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return host;
  _winsock();
  addrinfo wskazowki{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid; a name with nothing
  // but IPv6 addresses comes back as absent.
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

bool port_wolny(const std::string& adres, int port) {
  _winsock();
#ifdef _WIN32
  Gniazdo s = ::socket(AF_INET, SOCK_STREAM, 0);
#else
  Gniazdo s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (s == BRAK_GNIAZDA) throw std::system_error(_blad_gniazda(), _kategoria(), "socket");
#ifdef _WIN32
  // As the server binds: a port another program holds counts as taken.
  BOOL tak = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&tak), sizeof tak);
#else
  int tak = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &tak, sizeof tak) != 0) {
    // Closing the socket may change errno, so the reason is saved first.
    const int blad = errno;
    _zamknij(s);
    throw std::system_error(blad, std::generic_category(), "setsockopt");
  }
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // The order matters: the range test stops a port cut to 16 bits (65616 would become 80) before
  // the bind, and inet_pton must fill the address that bind reads.
  const bool wolny = port >= 1 && port <= 65535 && ::inet_pton(AF_INET, adres.c_str(), &a.sin_addr) == 1 &&
                     ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // The socket never listens and is closed before the answer is given, so the port is not held;
  // another program may still take it afterwards.
  _zamknij(s);
  return wolny;
}

bool adres_liczbowy(const std::string& adres, bool v6, unsigned char* bajty) {
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, adres.c_str(), bajty) == 1;
}

std::string nazwa_komputera() {
  _winsock();
  char nazwa[256] = {};
  // One byte is held back from the zeroed buffer, so a name cut short still ends with a
  // terminator.
  if (::gethostname(nazwa, sizeof nazwa - 1) != 0) return "";
  return nazwa;
}

}  // namespace kalmero_core::platform
