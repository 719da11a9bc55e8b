// Whose program is at the other end of a loopback connection: the system knows the account
// that owns the client's socket (Linux: socket diagnostics over netlink, /proc/net/tcp where
// that fails; Windows: the connection table's owning process and its user).
#include "kalmero_core/platform.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif
#endif

namespace kalmero_core::platform {

namespace {

// Both addresses of one family, as the system stores them (network order); 0 when they are not.
int _adresy(const std::string& a, const std::string& b, unsigned char (&a_bin)[16], unsigned char (&b_bin)[16]) {
  if (inet_pton(AF_INET, a.c_str(), a_bin) == 1 && inet_pton(AF_INET, b.c_str(), b_bin) == 1) return AF_INET;
  if (inet_pton(AF_INET6, a.c_str(), a_bin) == 1 && inet_pton(AF_INET6, b.c_str(), b_bin) == 1) return AF_INET6;
  return 0;
}

#ifdef __linux__
// The owner (uid) of the client's socket by the kernel's socket diagnostics; -1 when unknown.
long long _wlasciciel_netlink(int rodzina, const unsigned char* klient, int port_klienta, const unsigned char* serwer,
                              int port_serwera) {
  const int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  // Here, as after any later failure, -1 sends the caller on to /proc.
  if (s < 0) return -1;
  // The wait for the answer ends after one second, so a silent kernel cannot hold up the caller;
  // `uid` then stays -1.
  timeval czas{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &czas, sizeof czas);
  struct {
    nlmsghdr naglowek;
    inet_diag_req_v2 pytanie;
  } zadanie{};
  zadanie.naglowek.nlmsg_len = sizeof zadanie;
  zadanie.naglowek.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  zadanie.naglowek.nlmsg_flags = NLM_F_REQUEST;
  zadanie.pytanie.sdiag_family = static_cast<__u8>(rodzina);
  zadanie.pytanie.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the socket is found whatever state its connection is in.
  zadanie.pytanie.idiag_states = ~0u;
  // The client's socket: its source is the client, its destination the server.
  zadanie.pytanie.id.idiag_sport = htons(static_cast<std::uint16_t>(port_klienta));
  zadanie.pytanie.id.idiag_dport = htons(static_cast<std::uint16_t>(port_serwera));
  // The rest of each 16-byte address field stays zero from the initialisation of `zadanie`.
  const std::size_t dlugosc = rodzina == AF_INET ? 4 : 16;
  std::memcpy(zadanie.pytanie.id.idiag_src, klient, dlugosc);
  std::memcpy(zadanie.pytanie.id.idiag_dst, serwer, dlugosc);
  // The socket's cookie is not known here; this value makes the kernel match by addresses and
  // ports alone.
  zadanie.pytanie.id.idiag_cookie[0] = zadanie.pytanie.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The port id left at zero addresses the message to the kernel.
  sockaddr_nl jadro{};
  jadro.nl_family = AF_NETLINK;
  long long uid = -1;
  alignas(nlmsghdr) char odpowiedz[8192];
  if (::sendto(s, &zadanie, sizeof zadanie, 0, reinterpret_cast<sockaddr*>(&jadro), sizeof jadro) ==
      static_cast<ssize_t>(sizeof zadanie)) {
    const ssize_t n = ::recv(s, odpowiedz, sizeof odpowiedz, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(odpowiedz);
    // The length is tested before the header is read, which also rules out the -1 of a failed
    // recv. A refusal comes as a message of another type, so it leaves `uid` at -1.
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) && NLMSG_OK(h, static_cast<unsigned>(n)) &&
        h->nlmsg_type == SOCK_DIAG_BY_FAMILY)
      uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
  }
  ::close(s);
  return uid;
}

// The same from /proc/net/tcp (or tcp6): the line whose local end is the client and whose
// remote end is the server; -1 when none.
long long _wlasciciel_proc(int rodzina, const unsigned char* klient, int port_klienta, const unsigned char* serwer,
                           int port_serwera) {
  const auto adres = [&](const unsigned char* a, int port) {
    char tekst[48] = {};
    std::size_t pozycja = 0;
    // IPv6 takes four words; its 32 digits, the colon, 4 port digits and the final null need 38 of
    // the 48 characters.
    for (int slowo = 0; slowo < (rodzina == AF_INET ? 1 : 4); ++slowo) {
      std::uint32_t w;
      std::memcpy(&w, a + 4 * slowo, 4);
      pozycja += static_cast<std::size_t>(std::snprintf(tekst + pozycja, sizeof tekst - pozycja, "%08X", w));
    }
    std::snprintf(tekst + pozycja, sizeof tekst - pozycja, ":%04X", port);
    return std::string(tekst);
  };
  const std::string lokalny = adres(klient, port_klienta), zdalny = adres(serwer, port_serwera);
  std::ifstream plik(rodzina == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string sl, l, r, st, kolejki, zegar, ponowienia;
  long long uid;
  // The first line holds the column headings.
  plik.ignore(1 << 16, '\n');
  // The two queue sizes form one word joined by a colon, and so do the timer's two fields, so the
  // uid is the eighth word. A file that cannot be opened fails the first read and ends in -1.
  while (plik >> sl >> l >> r >> st >> kolejki >> zegar >> ponowienia >> uid) {
    // Over loopback the server's own socket is listed too, but with the two ends swapped, so it
    // does not match.
    if (l == lokalny && r == zdalny) return uid;
    plik.ignore(1 << 16, '\n');
  }
  return -1;
}
#endif

}  // namespace

#ifdef _WIN32

namespace {

// The user of a process; empty when it cannot be opened.
std::vector<unsigned char> _uzytkownik(HANDLE proces) {
  std::vector<unsigned char> wynik;
  HANDLE token = nullptr;
  if (!OpenProcessToken(proces, TOKEN_QUERY, &token)) return wynik;
  DWORD rozmiar = 0;
  // This call only asks for the size; if it gives none, `rozmiar` stays 0 and the result empty.
  GetTokenInformation(token, TokenUser, nullptr, 0, &rozmiar);
  std::vector<unsigned char> bufor(rozmiar);
  if (rozmiar && GetTokenInformation(token, TokenUser, bufor.data(), rozmiar, &rozmiar)) {
    const PSID sid = reinterpret_cast<TOKEN_USER*>(bufor.data())->User.Sid;
    const DWORD dlugosc = GetLengthSid(sid);
    // `sid` points into `bufor`, which ends with this function, so its bytes are copied out; the
    // caller can then compare two users with ==.
    wynik.assign(static_cast<unsigned char*>(sid), static_cast<unsigned char*>(sid) + dlugosc);
  }
  CloseHandle(token);
  return wynik;
}

// The process that owns the client's end of the connection; 0 when the table has no such row.
DWORD _proces_klienta(int rodzina, const unsigned char* klient, int port_klienta, const unsigned char* serwer,
                      int port_serwera) {
  const TCP_TABLE_CLASS klasa = TCP_TABLE_OWNER_PID_CONNECTIONS;
  ULONG rozmiar = 0;
  std::vector<unsigned char> bufor;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The first round passes a size of 0 and only learns the size needed. The table can grow before
  // the next call, so a buffer found too small is enlarged and tried again, four calls in all.
  for (int proba = 0; proba < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++proba) {
    bufor.resize(rozmiar ? rozmiar : 1);
    rc = GetExtendedTcpTable(bufor.data(), &rozmiar, FALSE, rodzina, klasa, 0);
  }
  if (rc != NO_ERROR) return 0;
  // The table holds ports in network order in the low 16 bits of a DWORD; the upper bits may hold
  // anything and are masked off below.
  const DWORD pk = htons(static_cast<u_short>(port_klienta)), ps = htons(static_cast<u_short>(port_serwera));
  if (rodzina == AF_INET) {
    const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(bufor.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& w = t->table[i];
      // The client's address is compared with the local end, so the row found names the client's
      // process and not the server's.
      if (std::memcmp(&w.dwLocalAddr, klient, 4) == 0 && std::memcmp(&w.dwRemoteAddr, serwer, 4) == 0 &&
          (w.dwLocalPort & 0xFFFF) == pk && (w.dwRemotePort & 0xFFFF) == ps)
        return w.dwOwningPid;
    }
  } else {
    const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(bufor.data());
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& w = t->table[i];
      if (std::memcmp(w.ucLocalAddr, klient, 16) == 0 && std::memcmp(w.ucRemoteAddr, serwer, 16) == 0 &&
          (w.dwLocalPort & 0xFFFF) == pk && (w.dwRemotePort & 0xFFFF) == ps)
        return w.dwOwningPid;
    }
  }
  return 0;
}

}  // namespace

PeerOwner loopback_peer_owner(const std::string& klient, int port_klienta, const std::string& serwer, int port_serwera) {
  unsigned char a[16], b[16];
  const int rodzina = _adresy(klient, serwer, a, b);
  if (!rodzina) return PeerOwner::unknown;
  const DWORD pid = _proces_klienta(rodzina, a, port_klienta, b, port_serwera);
  if (!pid) return PeerOwner::unknown;
  // Looked up at the first call that gets this far and kept for the life of the process, an empty
  // result included.
  static const std::vector<unsigned char> moj = _uzytkownik(GetCurrentProcess());
  // A process this account cannot even look into is another account's.
  HANDLE proces = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!proces) return PeerOwner::other_account;
  const auto jego = _uzytkownik(proces);
  CloseHandle(proces);
  // Tested before the comparison: two failed look-ups are both empty and would otherwise pass for
  // the same account.
  if (moj.empty()) return PeerOwner::unknown;
  return jego == moj ? PeerOwner::this_account : PeerOwner::other_account;
}

#else

// Asks netlink first and reads /proc only when that gives no owner. The uid travels as a long
// long, so that -1 stays apart from every 32-bit uid.
PeerOwner loopback_peer_owner(const std::string& klient, int port_klienta, const std::string& serwer, int port_serwera) {
#ifdef __linux__
  unsigned char a[16], b[16];
  const int rodzina = _adresy(klient, serwer, a, b);
  if (!rodzina) return PeerOwner::unknown;
  long long uid = _wlasciciel_netlink(rodzina, a, port_klienta, b, port_serwera);
  if (uid < 0) uid = _wlasciciel_proc(rodzina, a, port_klienta, b, port_serwera);
  if (uid < 0) return PeerOwner::unknown;
  // The effective user decides: with an effective uid of 1000, a client socket of uid 1000 is this
  // account's and one of uid 0 is another's.
  return static_cast<uid_t>(uid) == ::geteuid() ? PeerOwner::this_account : PeerOwner::other_account;
#else
  (void)klient, (void)port_klienta, (void)serwer, (void)port_serwera;
  return PeerOwner::unknown;
#endif
}

#endif

}  // namespace kalmero_core::platform
