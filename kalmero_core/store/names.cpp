#include "kalmero_core/store/names.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/store/connection.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::store {

namespace fs = std::filesystem;

namespace {

// Decodes UTF-8 into code points; a byte that starts no valid sequence becomes U+FFFD.
std::u32string _na_punkty(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    p += n;
    left -= n;
  }
  return out;
}

std::string _na_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  utf8proc_uint8_t buf[4];
  for (char32_t c : s) {
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// The characters a file name may keep: letters and numbers of any script, "_", "-", the en
// dash, ".", "(", ")" and the space. (The Polish letters are letters already.)
bool _dozwolony(char32_t c) {
  switch (c) {
    case U'_': case U'-': case U'\u2013': case U'.': case U'(': case U')': case U' ': return true;
    default: break;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool _bialy(char32_t c) {
  if ((c >= 9 && c <= 13) || (c >= 28 && c <= 32) || c == 0x85) return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

template <class Pred>
std::u32string_view _przytnij(std::u32string_view s, Pred trimmed) {
  while (!s.empty() && trimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && trimmed(s.back())) s.remove_suffix(1);
  return s;
}

// Every run of characters for which `in_run` holds (of at least `min_run`) becomes `with`.
template <class Pred>
std::u32string _zwin(std::u32string_view s, Pred in_run, std::size_t min_run, char32_t with) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (!in_run(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && in_run(s[j])) ++j;
    if (j - i >= min_run) out.push_back(with);
    else out.append(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Spaces then an underscore, or an underscore then spaces, become one space; matches are
// taken from left to right without overlapping, the spaces-first form tried first.
std::u32string _spacje_przy_podkresleniu(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i;
    if (s[i] == U' ') {
      while (j < s.size() && s[j] == U' ') ++j;
      if (j < s.size() && s[j] == U'_') {
        out.push_back(U' ');
        i = j + 1;
        continue;
      }
    } else if (s[i] == U'_') {
      j = i + 1;
      while (j < s.size() && s[j] == U' ') ++j;
      if (j > i + 1) {
        out.push_back(U' ');
        i = j;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

constexpr std::array<std::string_view, 4> _ZASTRZEZONE_PROSTE{"CON", "PRN", "AUX", "NUL"};

// A device name Windows reserves: CON, PRN, AUX, NUL, COM1–COM9, LPT1–LPT9, and COM and LPT
// followed by a superscript one, two or three, which Windows takes for the digits.
bool _zastrzezona(std::string_view upper) {
  if (std::find(_ZASTRZEZONE_PROSTE.begin(), _ZASTRZEZONE_PROSTE.end(), upper) != _ZASTRZEZONE_PROSTE.end())
    return true;
  if (upper.size() < 4 || (upper.substr(0, 3) != "COM" && upper.substr(0, 3) != "LPT")) return false;
  const std::string_view numer = upper.substr(3);
  return (numer.size() == 1 && numer[0] >= '1' && numer[0] <= '9') || numer == "\u00B9" || numer == "\u00B2" ||
         numer == "\u00B3";
}

enum class Zajecie { zarezerwowano, zajete, nieznane };

// Creates `p`, for the account alone, only when no entry of that name exists (atomic even
// between processes).
Zajecie _zarezerwuj(const fs::path& p) {
  try {
    return platform::plik_prywatny(p) ? Zajecie::zarezerwowano : Zajecie::zajete;
  } catch (const fs::filesystem_error&) {
    return Zajecie::nieznane;
  }
}

}  // namespace

std::string safe_name(std::string_view s, std::size_t max_len, std::string_view domyslna) {
  const std::u32string text = _na_punkty(s);
  std::u32string r = _zwin(text, [](char32_t c) { return !_dozwolony(c); }, 1, U'_');
  r = std::u32string(_przytnij(r, [](char32_t c) { return c == U' ' || c == U'.' || c == U'_'; }));
  r = _zwin(r, [](char32_t c) { return c == U'_'; }, 2, U'_');
  r = _spacje_przy_podkresleniu(r);
  r = _zwin(r, [](char32_t c) { return c == U' '; }, 2, U' ');
  if (r.size() > max_len) r.resize(max_len);
  r = std::u32string(_przytnij(r, [](char32_t c) { return c == U' ' || c == U'.'; }));
  return bez_zastrzezonych(r.empty() ? std::string(domyslna) : _na_utf8(r));
}

std::string w_limicie_bajtow(std::string_view nazwa, std::size_t maks_bajtow) {
  if (nazwa.size() <= maks_bajtow) return std::string(nazwa);
  const std::u32string punkty = _na_punkty(nazwa);
  // The extension is kept when it leaves at least a quarter of the room for the stem.
  std::u32string_view rdzen = punkty, rozszerzenie;
  const auto kropka = punkty.rfind(U'.');
  if (kropka != std::u32string::npos && kropka > 0 && _na_utf8(punkty.substr(kropka)).size() * 4 <= maks_bajtow * 3) {
    rdzen = std::u32string_view(punkty).substr(0, kropka);
    rozszerzenie = std::u32string_view(punkty).substr(kropka);
  }
  const std::string koniec = _na_utf8(rozszerzenie);
  std::string wynik;
  for (char32_t c : rdzen) {
    const std::string znak = _na_utf8(std::u32string_view(&c, 1));
    if (wynik.size() + znak.size() + koniec.size() > maks_bajtow) break;
    wynik += znak;
  }
  const std::u32string obciety = _na_punkty(wynik);
  wynik = _na_utf8(_przytnij(obciety, [](char32_t c) { return c == U' ' || c == U'.'; }));
  if (wynik.empty()) wynik = "plik";
  // The "_" that a reserved stem gets is one byte more: take it from the stem.
  std::string gotowa = bez_zastrzezonych(wynik + koniec);
  return gotowa.size() <= maks_bajtow ? gotowa : w_limicie_bajtow(gotowa, maks_bajtow - 1);
}

std::string bez_zastrzezonych(std::string_view nazwa) {
  const auto kropka = nazwa.find('.');
  const std::string_view rdzen = nazwa.substr(0, kropka);
  const std::string_view reszta = kropka == std::string_view::npos ? std::string_view{} : nazwa.substr(kropka + 1);
  const std::u32string punkty = _na_punkty(rdzen);
  const std::u32string_view przyciety = _przytnij(punkty, _bialy);
  if (przyciety.size() > 4) return std::string(nazwa);  // no reserved name is longer
  std::string upper = _na_utf8(przyciety);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
  if (!_zastrzezona(upper)) return std::string(nazwa);
  std::string out(rdzen);
  out += '_';
  if (!reszta.empty()) {
    out += '.';
    out += reszta;
  }
  return out;
}

std::string unique_stamp(std::string_view prefix, std::string_view ext) {
  const std::string base = platform::czas_lokalny("%Y%m%d-%H%M%S", std::chrono::system_clock::to_time_t(_teraz()));
  const fs::path folder = output_dir();
  // One choice at a time: two results of the same second never take the same stamp.
  static std::mutex wybor;
  std::lock_guard lock(wybor);
  std::string stamp = base;
  for (int counter = 1;; stamp = base + "-" + std::to_string(++counter)) {
    // A name that cannot be examined counts as free, as the unreserved test would have it.
    if (_zarezerwuj(folder / tekst::sciezka(std::string(prefix) + stamp + std::string(ext))) != Zajecie::zajete) return stamp;
  }
}

std::string sama_nazwa(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (platform::system() == platform::System::windows && s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
    s.erase(0, 2);
  const auto slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "_";
  return last;
}

fs::path output_path(std::string_view name) { return output_dir() / tekst::sciezka(sama_nazwa(name)); }

}  // namespace kalmero_core::store
