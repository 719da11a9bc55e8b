#include "kalmero_core/web/pobieranie.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace kalmero_core::web::detail {

namespace {

constexpr const char* DNI[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MIESIACE[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t _dni(std::int64_t r, unsigned m, unsigned d) {
  r -= m <= 2;
  const std::int64_t era = (r >= 0 ? r : r - 399) / 400;
  const auto roku = static_cast<unsigned>(r - era * 400);
  const unsigned dnia_roku = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned ery = roku * 365 + roku / 4 - roku / 100 + dnia_roku;
  return era * 146097 + static_cast<std::int64_t>(ery) - 719468;
}

void _data(std::int64_t z, std::int64_t& r, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto ery = static_cast<unsigned>(z - era * 146097);
  const unsigned roku = (ery - ery / 1460 + ery / 36524 - ery / 146096) / 365;
  const unsigned dnia_roku = ery - (365 * roku + roku / 4 - roku / 100);
  const unsigned mp = (5 * dnia_roku + 2) / 153;
  d = dnia_roku - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  r = static_cast<std::int64_t>(roku) + era * 400 + (m <= 2);
}

std::string_view _przytnij(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole decimal number; too large a one is the largest value (it lies beyond any file).
std::optional<std::uint64_t> _liczba(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto cyfra = static_cast<std::uint64_t>(c - '0');
    n = n > (std::numeric_limits<std::uint64_t>::max() - cyfra) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : n * 10 + cyfra;
  }
  return n;
}

// Weak comparison against a list of entity tags ("*" matches any): If-None-Match.
bool _jest_na_liscie(std::string_view lista, std::string_view etag) {
  if (_przytnij(lista) == "*") return true;
  std::size_t i = 0;
  while (i < lista.size()) {
    if (lista[i] == ' ' || lista[i] == '\t' || lista[i] == ',') {
      ++i;
      continue;
    }
    if (lista.substr(i, 2) == "W/") i += 2;
    if (i >= lista.size() || lista[i] != '"') return false;
    const std::size_t koniec = lista.find('"', i + 1);
    if (koniec == std::string_view::npos) return false;
    if (lista.substr(i, koniec + 1 - i) == etag) return true;
    i = koniec + 1;
  }
  return false;
}

// If-Range: the range is sent only while the client's copy is this very file (a strong
// entity tag, or exactly this modification time).
bool _ta_sama_wersja(std::string_view wartosc, std::string_view etag, std::int64_t sekundy) {
  wartosc = _przytnij(wartosc);
  if (wartosc.starts_with('"')) return wartosc == etag;
  if (wartosc.starts_with("W/")) return false;
  const auto data = czytaj_date_http(wartosc);
  return data && *data == sekundy;
}

struct Zakres {
  enum { caly, poza, czesc, wstecz, zly } rodzaj = caly;
  std::uint64_t od = 0, ile = 0;
};

// One element of a "bytes=" list for a file of `rozmiar` bytes: a range inside the file, one
// outside it, one that ends before it begins (`wstecz`), or no range at all (`zly`).
Zakres _jeden_zakres(std::string_view v, std::uint64_t rozmiar) {
  const std::size_t minus = v.find('-');
  if (minus == std::string_view::npos) return {Zakres::zly};
  const std::string_view a = _przytnij(v.substr(0, minus)), b = _przytnij(v.substr(minus + 1));
  if (a.empty()) {
    // The last n bytes.
    const auto n = _liczba(b);
    if (!n) return {Zakres::zly};
    if (*n == 0 || rozmiar == 0) return {Zakres::poza};
    return {Zakres::czesc, rozmiar - std::min(*n, rozmiar), std::min(*n, rozmiar)};
  }
  const auto pierwszy = _liczba(a);
  if (!pierwszy) return {Zakres::zly};
  std::uint64_t ostatni = std::numeric_limits<std::uint64_t>::max();
  if (!b.empty()) {
    const auto n = _liczba(b);
    if (!n) return {Zakres::zly};
    if (*n < *pierwszy) return {Zakres::wstecz};
    ostatni = *n;
  }
  if (*pierwszy >= rozmiar) return {Zakres::poza};
  ostatni = std::min(ostatni, rozmiar - 1);
  return {Zakres::czesc, *pierwszy, ostatni - *pierwszy + 1};
}

// What a Range header asks of a file of `rozmiar` bytes. Of several ranges the first that lies
// in the file goes alone, as one range (never the whole file, and no multipart answer). None in
// the file, or one that ends before it begins, is outside it (416). A header in another unit, or
// one that is not a list of byte ranges, is ignored: the whole file goes.
Zakres _zakres(std::string_view v, std::uint64_t rozmiar) {
  v = _przytnij(v);
  constexpr std::string_view JEDNOSTKA = "bytes=";
  if (v.size() < JEDNOSTKA.size() ||
      !std::equal(JEDNOSTKA.begin(), JEDNOSTKA.end(), v.begin(),
                  [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); }))
    return {};
  v.remove_prefix(JEDNOSTKA.size());
  Zakres wynik{Zakres::zly};
  bool wstecz = false;
  for (;;) {
    const std::size_t przecinek = v.find(',');
    // Empty elements of the list are allowed and count for nothing.
    if (const auto element = _przytnij(v.substr(0, przecinek)); !element.empty()) {
      const Zakres z = _jeden_zakres(element, rozmiar);
      if (z.rodzaj == Zakres::zly) return {};
      wstecz = wstecz || z.rodzaj == Zakres::wstecz;
      if (wynik.rodzaj != Zakres::czesc && z.rodzaj != Zakres::wstecz) wynik = z;
    }
    if (przecinek == std::string_view::npos) break;
    v.remove_prefix(przecinek + 1);
  }
  if (wstecz) return {Zakres::poza};
  if (wynik.rodzaj == Zakres::zly) return {};
  return wynik;
}

}  // namespace

std::string data_http(std::int64_t sekundy) {
  // The same file's time, asked for again and again: written once per thread.
  thread_local std::pair<std::int64_t, std::string> ostatnia{0, ""};
  if (ostatnia.first == sekundy && !ostatnia.second.empty()) return ostatnia.second;
  const std::int64_t dni = sekundy >= 0 ? sekundy / 86400 : (sekundy - 86399) / 86400;
  const std::int64_t w_dniu = sekundy - dni * 86400;
  std::int64_t r;
  unsigned m, d;
  _data(dni, r, m, d);
  char bufor[64];
  std::snprintf(bufor, sizeof bufor, "%s, %02u %s %04lld %02d:%02d:%02d GMT", DNI[((dni % 7) + 11) % 7], d,
                MIESIACE[m - 1], static_cast<long long>(r), static_cast<int>(w_dniu / 3600),
                static_cast<int>(w_dniu / 60 % 60), static_cast<int>(w_dniu % 60));
  ostatnia = {sekundy, bufor};
  return bufor;
}

std::optional<std::int64_t> czytaj_date_http(std::string_view tekst) {
  const std::string s(_przytnij(tekst));
  char dzien[16], miesiac[4];
  int d = 0, r = 0, g = 0, min = 0, sek = 0, n = 0;
  const auto caly = [&] { return n == static_cast<int>(s.size()); };
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", dzien, &d, miesiac, &r, &g, &min,
                  &sek, &n) == 7 && caly()) {
    // IMF-fixdate, the form every sender uses today.
  } else if (n = 0; std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", dzien, &d, miesiac,
                                &r, &g, &min, &sek, &n) == 7 && caly()) {
    r += r < 70 ? 2000 : 1900;  // RFC 850's two-digit year
  } else if (n = 0; std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", dzien, miesiac, &d, &g,
                                &min, &sek, &r, &n) == 7 && caly()) {
    // C's asctime() form.
  } else {
    return std::nullopt;
  }
  const auto it = std::find_if(std::begin(MIESIACE), std::end(MIESIACE),
                               [&](const char* m) { return std::string_view(m) == miesiac; });
  if (it == std::end(MIESIACE) || d < 1 || d > 31 || g > 23 || min > 59 || sek > 60 || g < 0 || min < 0 || sek < 0)
    return std::nullopt;
  const auto m = static_cast<unsigned>(it - std::begin(MIESIACE) + 1);
  return _dni(r, m, static_cast<unsigned>(d)) * 86400 + g * 3600 + min * 60 + std::min(sek, 59);
}

PlanPliku plan_pliku(const Request& req, std::uint64_t rozmiar, std::int64_t sekundy, std::int64_t nanosekundy) {
  PlanPliku p;
  p.ile = rozmiar;
  char etag[48];
  // The time in nanoseconds, modulo 2^64: a file dated after 2262 or before 1678 still gets
  // its own tag.
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(rozmiar),
                static_cast<unsigned long long>(sekundy) * 1'000'000'000ULL +
                    static_cast<unsigned long long>(nanosekundy));
  p.naglowki.add("ETag", etag);
  p.naglowki.add("Last-Modified", data_http(sekundy));
  p.naglowki.add("Accept-Ranges", "bytes");
  const bool get = req.method == "GET";
  if (!get && req.method != "HEAD") return p;

  // An unchanged file is not sent again. A client that sends If-None-Match is judged by it
  // alone; only one without it by the time.
  bool bez_zmian = false;
  if (const auto lista = req.header("If-None-Match")) {
    bez_zmian = _jest_na_liscie(*lista, etag);
  } else if (const auto od = req.header("If-Modified-Since")) {
    const auto data = czytaj_date_http(*od);
    bez_zmian = data && sekundy <= *data;
  }
  if (bez_zmian) {
    p.status = 304;
    p.ile = 0;
    return p;
  }

  // Ranges are for GET only; a HEAD describes the whole file.
  const auto zakres = get ? req.header("Range") : std::nullopt;
  if (!zakres) return p;
  if (const auto wersja = req.header("If-Range"); wersja && !_ta_sama_wersja(*wersja, etag, sekundy)) return p;
  const Zakres z = _zakres(*zakres, rozmiar);
  if (z.rodzaj == Zakres::poza) {
    p.status = 416;
    p.ile = 0;
    p.naglowki.add("Content-Range", "bytes */" + std::to_string(rozmiar));
  } else if (z.rodzaj == Zakres::czesc) {
    p.status = 206;
    p.od = z.od;
    p.ile = z.ile;
    p.naglowki.add("Content-Range", "bytes " + std::to_string(z.od) + "-" + std::to_string(z.od + z.ile - 1) + "/" +
                                        std::to_string(rozmiar));
  }
  return p;
}

HttpException poza_plikiem(const PlanPliku& plan, std::uint64_t rozmiar) {
  Headers h;
  h.set("Content-Range", plan.naglowki.get("Content-Range").value_or("bytes */" + std::to_string(rozmiar)));
  return HttpException(416,
                       "Tego fragmentu nie ma w pliku (ma on " + std::to_string(rozmiar) +
                           " B) — pobierz plik od nowa, w całości.",
                       std::move(h));
}

}  // namespace kalmero_core::web::detail
