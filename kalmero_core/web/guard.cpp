// The guard in front of every route. A web page on some other site can make the browser send
// requests to our local server: through a name that resolves to 127.0.0.1 (DNS rebinding, seen
// by its foreign Host) or by a cross-site form or fetch that changes data (seen by Origin and
// Sec-Fetch-Site). Such requests are refused before any route runs.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "kalmero_core/platform/siec.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web.hpp"
#include "kalmero_core/web/testing.hpp"

namespace kalmero_core::web {

namespace {

const std::string ODMOWA =
    "To żądanie nie przyszło z okna programu, więc program go nie wykonał. Otwórz program przez jego własne "
    "okno albo pod adresem 127.0.0.1.";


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
    a.host = tekst::male(s.substr(0, zamkniecie + 1));
    s.remove_prefix(zamkniecie + 1);
    if (!s.empty() && s.front() != ':') return std::nullopt;
    if (!s.empty()) a.port = std::string(s.substr(1));
  } else {
    const auto dwukropek = s.find(':');
    a.host = tekst::male(s.substr(0, dwukropek));
    if (dwukropek != std::string_view::npos) a.port = std::string(s.substr(dwukropek + 1));
  }
  if (a.host.empty() || !std::all_of(a.port.begin(), a.port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return a;
}

bool _adres_ip(const std::string& host) {
  unsigned char bufor[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return platform::adres_liczbowy(host.substr(1, host.size() - 2), true, bufor);
  return platform::adres_liczbowy(host, false, bufor);
}

bool _ten_komputer(const std::string& host) {
  std::string wlasna = tekst::male(platform::nazwa_komputera());
  if (wlasna.empty()) return false;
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
  const std::string schemat = tekst::male(std::string_view(origin).substr(0, sep));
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
  if (const auto strona = req.header("Sec-Fetch-Site"); strona && tekst::male(*strona) == "cross-site") _odmow();
}

void _sprawdz_konto(const Request& req) {
  if (!req.other_account || ((req.method == "GET" || req.method == "HEAD") && req.path == "/api/health")) return;
  throw HttpException(403, "Ten program należy do innego konta na tym komputerze.");
}

}  // namespace kalmero_core::web

// ---- The access key of other machines ------------------------------------------------------

namespace kalmero_core::web {

namespace {

constexpr std::size_t ADRESY_MAKS = 4096;  // addresses whose wrong keys are remembered
constexpr const char* PARAMETR_KLUCZA = "klucz";
// A shop machine keeps the key as long as a browser keeps a cookie (400 days at most).
constexpr const char* WAZNOSC_CIASTECZKA = "34560000";

const std::string BEZ_KLUCZA =
    "Ten komputer nie ma klucza dostępu do programu albo klucz został zmieniony. Otwórz program adresem z "
    "kluczem, który podają ustawienia programu na komputerze, na którym program działa.";
const std::string ZA_CZESTO =
    "Z tego komputera przyszło zbyt wiele błędnych kluczy dostępu. Odczekaj chwilę i otwórz program adresem z "
    "kluczem, który podają jego ustawienia.";

bool _rowne(const std::string& a, const std::string& b) {
  // The length of a key is no secret; its content is compared in constant time.
  if (b.empty() || a.size() != b.size()) return false;
  volatile unsigned char rozne = 0;
  for (std::size_t i = 0; i < a.size(); ++i) rozne = rozne | static_cast<unsigned char>(a[i] ^ b[i]);
  return rozne == 0;
}

std::optional<std::string> _ciasteczko(const Request& req, const std::string& nazwa) {
  for (const auto& [k, v] : req.headers.items) {
    if (tekst::male(k) != "cookie") continue;
    std::string_view reszta = v;
    while (!reszta.empty()) {
      const auto srednik = reszta.find(';');
      std::string_view para = reszta.substr(0, srednik);
      reszta.remove_prefix(srednik == std::string_view::npos ? reszta.size() : srednik + 1);
      while (!para.empty() && para.front() == ' ') para.remove_prefix(1);
      const auto rowna = para.find('=');
      if (rowna != std::string_view::npos && para.substr(0, rowna) == nazwa) return std::string(para.substr(rowna + 1));
    }
  }
  return std::nullopt;
}

// The request's own address without the key: the path as sent and the other query members.
std::string _adres_bez_klucza(const std::string& cel) {
  const auto pytajnik = cel.find('?');
  std::string sciezka = cel.substr(0, pytajnik);
  // "//host/…" would send the browser to another site.
  if (sciezka.size() > 1 && (sciezka[1] == '/' || sciezka[1] == '\\')) sciezka = "/";
  if (pytajnik == std::string::npos) return sciezka;
  std::string reszta;
  std::string_view zapytanie = std::string_view(cel).substr(pytajnik + 1);
  while (!zapytanie.empty()) {
    const auto amp = zapytanie.find('&');
    const std::string_view para = zapytanie.substr(0, amp);
    zapytanie.remove_prefix(amp == std::string_view::npos ? zapytanie.size() : amp + 1);
    if (para.empty() || para.substr(0, para.find('=')) == PARAMETR_KLUCZA) continue;
    reszta += (reszta.empty() ? "?" : "&") + std::string(para);
  }
  return sciezka + reszta;
}

bool _strona(const Request& req) {
  return (req.method == "GET" || req.method == "HEAD") && !req.path.starts_with("/api/");
}

// A page request is refused with a short page of its own; any other with the error answer.
Response _odmowa(const Request& req, int status, const std::string& tekst, Headers naglowki = {}) {
  if (!_strona(req)) throw HttpException(status, tekst, std::move(naglowki));
  Response r;
  r.status = status;
  r.headers = std::move(naglowki);
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!DOCTYPE html>\n<html lang=\"pl\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width, initial-scale=1\"><title>Brak dostępu</title></head>\n<body><h1>Brak "
           "dostępu</h1>\n<p>" + tekst + "</p></body></html>\n";
  return r;
}

}  // namespace

bool ten_komputer(const Request& req) {
  unsigned char bajty[16];
  if (platform::adres_liczbowy(req.remote_addr, false, bajty)) return bajty[0] == 127;
  if (platform::adres_liczbowy(req.remote_addr, true, bajty)) {
    static const unsigned char petla[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(bajty, bajty + 16, petla);
  }
  return false;
}

bool ProbyKlucza::wolno(const std::string& adres, Chwila teraz) const {
  std::lock_guard lock(mutex_);
  const auto it = adresy_.find(adres);
  return it == adresy_.end() || it->second.nieudane < bez_przerwy_ || teraz - it->second.ostatnia >= przerwa_;
}

void ProbyKlucza::nieudana(const std::string& adres, Chwila teraz) {
  std::lock_guard lock(mutex_);
  if (adresy_.size() >= ADRESY_MAKS && !adresy_.contains(adres)) {
    // Addresses quiet for a while are forgotten first; if none is, the oldest goes.
    std::erase_if(adresy_, [&](const auto& p) { return teraz - p.second.ostatnia > przerwa_ * 600; });
    if (adresy_.size() >= ADRESY_MAKS)
      adresy_.erase(std::min_element(adresy_.begin(), adresy_.end(), [](const auto& a, const auto& b) {
        return a.second.ostatnia < b.second.ostatnia;
      }));
  }
  auto& stan = adresy_[adres];
  ++stan.nieudane;
  stan.ostatnia = teraz;
}

void ProbyKlucza::udana(const std::string& adres) {
  std::lock_guard lock(mutex_);
  adresy_.erase(adres);
}

std::optional<Response> _sprawdz_klucz(const Request& req, const DostepZSieci& dostep, ProbyKlucza& proby) {
  if (ten_komputer(req)) return std::nullopt;
  const auto z_adresu = req.query_value(PARAMETR_KLUCZA);
  const auto z_ciasteczka = _ciasteczko(req, dostep.ciasteczko);
  if (!z_adresu && !z_ciasteczka) return _odmowa(req, 401, BEZ_KLUCZA);

  const auto teraz = std::chrono::steady_clock::now();
  if (!proby.wolno(req.remote_addr, teraz)) {
    Headers h;
    h.set("Retry-After", std::to_string(std::max<long long>(1, (dostep.przerwa.count() + 999) / 1000)));
    return _odmowa(req, 429, ZA_CZESTO, std::move(h));
  }
  const std::string klucz = dostep.klucz ? dostep.klucz() : "";
  if (!_rowne(z_adresu ? *z_adresu : *z_ciasteczka, klucz)) {
    proby.nieudana(req.remote_addr, teraz);
    return _odmowa(req, 401, BEZ_KLUCZA);
  }
  proby.udana(req.remote_addr);
  if (!z_adresu || !_strona(req)) return std::nullopt;

  // The key in the address becomes a cookie, and the address in the bar loses it.
  Response r;
  r.status = 303;
  r.headers.set("Location", _adres_bez_klucza(req.target));
  r.headers.set("Set-Cookie", dostep.ciasteczko + "=" + klucz + "; Path=/; Max-Age=" + WAZNOSC_CIASTECZKA +
                                  "; HttpOnly; SameSite=Strict");
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace kalmero_core::web
