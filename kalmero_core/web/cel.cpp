// A request's target and framing as the server reads them, before any route or body.
#include "kalmero_core/web/cel.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web/multipart.hpp"

namespace kalmero_core::web {

namespace {

using tekst::rowne_bez_wielkosci;

// `host [":" port]` of a URI's authority, as Host carries it: a bracketed IPv6 literal, or a
// name or IPv4 address of unreserved characters, percent escapes and sub-delimiters other than
// the comma (a list is no host); no user information, path, query or blank.
bool _poprawny_host(std::string_view s) {
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    const auto zamkniecie = s.find(']');
    if (zamkniecie == std::string_view::npos || zamkniecie < 3) return false;
    const auto wnetrze = s.substr(1, zamkniecie - 1);
    if (!std::all_of(wnetrze.begin(), wnetrze.end(),
                     [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }))
      return false;
    s.remove_prefix(zamkniecie + 1);
    if (!s.empty() && s.front() != ':') return false;
    if (!s.empty()) port = s.substr(1);
  } else {
    const auto dwukropek = s.find(':');
    const auto nazwa = s.substr(0, dwukropek);
    if (dwukropek != std::string_view::npos) port = s.substr(dwukropek + 1);
    if (nazwa.empty()) return false;
    static constexpr std::string_view INNE = "-._~%!$&'()*+;=";
    if (!std::all_of(nazwa.begin(), nazwa.end(),
                     [](unsigned char c) { return std::isalnum(c) || INNE.find(static_cast<char>(c)) != INNE.npos; }))
      return false;
  }
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The transfer codings of every Transfer-Encoding field, in order, lower case; absent when
// the request has no such field.
std::optional<std::vector<std::string>> _kodowania(const Headers& naglowki) {
  std::optional<std::vector<std::string>> kodowania;
  for (const auto& [nazwa, wartosc] : naglowki.items) {
    if (!rowne_bez_wielkosci(nazwa, "Transfer-Encoding")) continue;
    if (!kodowania) kodowania.emplace();
    std::string_view reszta = wartosc;
    while (!reszta.empty()) {
      const auto przecinek = reszta.find(',');
      const std::string_view k = tekst::przytnij_odstepy(reszta.substr(0, przecinek));
      reszta.remove_prefix(przecinek == std::string_view::npos ? reszta.size() : przecinek + 1);
      if (!k.empty()) kodowania->push_back(tekst::male(k));
    }
  }
  return kodowania;
}

// Status for the body's framing: a coding other than chunked is unknown to us (501); a
// Transfer-Encoding that does not end in chunked, names it twice, comes with Content-Length or
// from an HTTP/1.0 client leaves the body's length unknown (400).
int _ramy_tresci(const Request& req, unsigned wersja) {
  const auto lista = _kodowania(req.headers);
  if (!lista) return 0;
  const auto& kodowania = *lista;
  if (wersja == 10 || kodowania.empty() || kodowania.back() != "chunked" || req.header("Content-Length")) return 400;
  for (std::size_t i = 0; i + 1 < kodowania.size(); ++i)
    if (kodowania[i] == "chunked") return 400;
  return kodowania.size() > 1 ? 501 : 0;
}

// A target in absolute form ("http://host:port/path?query") becomes its path and query, and
// its authority the request's Host; false for any other scheme or a bad authority.
bool _forma_bezwzgledna(Request& req) {
  std::string_view cel = req.target;
  const auto sep = cel.find("://");
  if (sep == std::string_view::npos) return false;
  const auto schemat = cel.substr(0, sep);
  if (!rowne_bez_wielkosci(schemat, "http") && !rowne_bez_wielkosci(schemat, "https")) return false;
  cel.remove_prefix(sep + 3);
  const auto koniec = std::min(cel.find('/'), cel.find('?'));
  const auto autorytet = cel.substr(0, koniec);
  if (!_poprawny_host(autorytet)) return false;
  const auto reszta = koniec == std::string_view::npos ? std::string_view() : cel.substr(koniec);
  std::string sciezka = reszta.empty() || reszta.front() == '?' ? "/" : "";
  sciezka += reszta;
  req.headers.set("Host", std::string(autorytet));
  req.target = std::move(sciezka);
  return true;
}

}  // namespace

bool _rozloz_cel(Request& req) {
  const std::string_view cel = req.target;
  if (cel.empty() || cel.front() != '/') return false;
  const std::size_t pytajnik = cel.find('?');
  req.path = tekst::dekoduj_procenty(cel.substr(0, pytajnik), false);
  if (pytajnik == std::string_view::npos) return true;
  std::string_view zapytanie = cel.substr(pytajnik + 1);
  while (!zapytanie.empty()) {
    const std::size_t amp = zapytanie.find('&');
    const std::string_view para = zapytanie.substr(0, amp);
    zapytanie.remove_prefix(amp == std::string_view::npos ? zapytanie.size() : amp + 1);
    if (para.empty()) continue;
    const std::size_t rowna = para.find('=');
    req.query.emplace(tekst::dekoduj_procenty(para.substr(0, rowna), true),
                      rowna == std::string_view::npos ? "" : tekst::dekoduj_procenty(para.substr(rowna + 1), true));
  }
  return true;
}

int _sprawdz_ramy(Request& req, unsigned wersja) {
  std::size_t hosty = 0;
  bool host_dobry = true;
  for (const auto& [nazwa, wartosc] : req.headers.items) {
    if (!rowne_bez_wielkosci(nazwa, "Host")) continue;
    ++hosty;
    host_dobry = host_dobry && _poprawny_host(wartosc);
  }
  if (hosty > 1 || !host_dobry || (hosty == 0 && wersja != 10)) return 400;
  if (const int ramy = _ramy_tresci(req, wersja)) return ramy;
  if (!req.target.empty() && req.target.front() != '/' && !_forma_bezwzgledna(req)) return 400;
  return _rozloz_cel(req) ? 0 : 400;
}

}  // namespace kalmero_core::web
