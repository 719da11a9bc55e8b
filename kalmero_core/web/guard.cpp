// The guard in front of every route. A web page on some other site can make the browser send
// requests to our local server: through a name that resolves to 127.0.0.1 (DNS rebinding, seen
// by its foreign Host) or by a cross-site form or fetch that changes data (seen by Origin and
// Sec-Fetch-Site). Such requests are refused before any route runs.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "kalmero_core/web.hpp"

namespace kalmero_core::web {

namespace {

const std::string ODMOWA =
    "To żądanie nie przyszło z okna programu, więc program go nie wykonał. Otwórz program przez jego własne "
    "okno albo pod adresem 127.0.0.1.";

std::string _male(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Adres {
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::string port;  // "" when not given
};

// "host", "host:port", "[v6]" or "[v6]:port"; absent when it is none of these.
std::optional<Adres> _adres(std::string_view s) {
  if (s.empty()) return std::nullopt;
  Adres a;
  if (s.front() == '[') {
    const auto zamkniecie = s.find(']');
    if (zamkniecie == std::string_view::npos) return std::nullopt;
    a.host = _male(s.substr(0, zamkniecie + 1));
    s.remove_prefix(zamkniecie + 1);
    if (!s.empty() && s.front() != ':') return std::nullopt;
    if (!s.empty()) a.port = std::string(s.substr(1));
  } else {
    const auto dwukropek = s.find(':');
    a.host = _male(s.substr(0, dwukropek));
    if (dwukropek != std::string_view::npos) a.port = std::string(s.substr(dwukropek + 1));
  }
  if (a.host.empty() || !std::all_of(a.port.begin(), a.port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return a;
}

bool _adres_ip(const std::string& host) {
  unsigned char bufor[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bufor) == 1;
  return inet_pton(AF_INET, host.c_str(), bufor) == 1;
}

bool _ten_komputer(const std::string& host) {
  char nazwa[256] = {};
  if (gethostname(nazwa, sizeof nazwa - 1) != 0 || !nazwa[0]) return false;
  std::string wlasna = _male(nazwa);
  if (wlasna.ends_with(".local")) wlasna.resize(wlasna.size() - 6);
  return host == wlasna || host == wlasna + ".local";
}

bool _host_lokalny(const std::string& host) {
  return _adres_ip(host) || host == "localhost" || host.ends_with(".localhost") || _ten_komputer(host);
}

std::string _port_domyslny(std::string_view schemat) { return schemat == "https" ? "443" : "80"; }

// True when the page's origin ("scheme://host[:port]") is the server the request was sent to.
bool _to_samo_zrodlo(const std::string& origin, const Adres& host) {
  const auto sep = origin.find("://");
  if (sep == std::string::npos) return false;
  const std::string schemat = _male(std::string_view(origin).substr(0, sep));
  const auto zrodlo = _adres(std::string_view(origin).substr(sep + 3));
  if (!zrodlo) return false;
  const std::string port_zrodla = zrodlo->port.empty() ? _port_domyslny(schemat) : zrodlo->port;
  const std::string port_hosta = host.port.empty() ? _port_domyslny(schemat) : host.port;
  return zrodlo->host == host.host && port_zrodla == port_hosta;
}

[[noreturn]] void _odmow() { throw ForeignRequest(403, ODMOWA); }

}  // namespace

void _sprawdz_pochodzenie(const Request& req) {
  const auto naglowek_hosta = req.header("Host");
  const auto host = naglowek_hosta ? _adres(*naglowek_hosta) : std::nullopt;
  if (!host || !_host_lokalny(host->host)) _odmow();

  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return;
  if (const auto origin = req.header("Origin"); origin && !_to_samo_zrodlo(*origin, *host)) _odmow();
  if (const auto strona = req.header("Sec-Fetch-Site"); strona && _male(*strona) == "cross-site") _odmow();
}

}  // namespace kalmero_core::web
