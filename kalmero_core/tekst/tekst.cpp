/*
 * Byte-level text helpers that share nothing but constant tables, so calls need no order or
 * locking. ASCII rules are spelled out as character ranges, which keeps the process locale out of
 * them. UTF-8 is walked with utf8proc_iterate, a pointer and a count of bytes left; a byte that
 * starts no valid character is refused, replaced or escaped, depending on the function. Both log
 * functions run through _do_logu and differ in its limit and line handling.
 */
#include "kalmero_core/tekst.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace kalmero_core::tekst {

namespace {
constexpr char _CYFRY[] = "0123456789abcdef";
constexpr char _CYFRY_WIELKIE[] = "0123456789ABCDEF";

int _cyfra(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

namespace {
constexpr std::string_view BIALE = " \t\n\r\f\v";
}

std::string przytnij(std::string_view s) {
  auto b = s.find_first_not_of(BIALE);
  // Without this return, text of white space alone would reach substr with npos, which throws.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(BIALE) - b + 1));
}

std::string_view przytnij_odstepy(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string male(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool rowne_bez_wielkosci(std::string_view a, std::string_view b) {
  // ASCII letters only, as the "C" locale folds them, without a call per character.
  const auto male_ascii = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes come first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return male_ascii(x) == male_ascii(y); });
}

std::optional<long long> liczba_calkowita(std::string_view s) {
  const std::string t = przytnij(s);
  const size_t od = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // Refuses an empty text and a lone sign, so t[0] exists at the return.
  if (od == t.size()) return std::nullopt;
  long long v = 0;
  for (size_t i = od; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    // Tested before multiplying, as signed overflow is undefined. Once v is LLONG_MAX it stays
    // there, while the remaining characters are still checked to be digits.
    v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (t[i] - '0');
  }
  return t[0] == '-' ? -v : v;
}

bool poprawne_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string utf8_zastap(std::string_view bajty) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bajty.data());
  auto left = static_cast<utf8proc_ssize_t>(bajty.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so a valid character right after a bad one survives; a final E2 82,
      // cut from a three-byte character, gives two U+FFFD.
      n = 1;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

namespace {
// Appends `s` escaped for the log to `out`, each character or escape whole; stops before one
// that would take `out` past `maks` bytes and returns false then.
bool _do_logu(std::string& out, std::string_view s, bool wiersze, std::size_t maks) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  char ucieczka[4] = {'\\', 'x', 0, 0};
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    const unsigned char c = *p;
    std::string_view kawalek;
    if (n <= 0 || c < 0x20 || c == 0x7f) {
      n = 1;
      if (c == '\n' && wiersze) kawalek = "\n  ";
      else if (c == '\n') kawalek = "\\n";
      else if (c == '\r') kawalek = "\\r";
      else if (c == '\t') kawalek = "\\t";
      else {
        ucieczka[2] = _CYFRY_WIELKIE[c >> 4];
        ucieczka[3] = _CYFRY_WIELKIE[c & 0xF];
        kawalek = std::string_view(ucieczka, 4);
      }
    } else {
      kawalek = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    // Both callers start with an empty out and nothing is added past maks, so the subtraction
    // cannot wrap. With maks 5, "ab" and two line feeds: the first escape brings out to 4 bytes,
    // the second needs 2 where 1 is left, and the walk stops.
    if (kawalek.size() > maks - out.size()) return false;
    out += kawalek;
    p += n;
    left -= n;
  }
  return true;
}
}  // namespace

std::string do_logu(std::string_view s, bool wiersze) {
  std::string out;
  out.reserve(s.size());
  _do_logu(out, s, wiersze, std::string::npos);
  return out;
}

std::string do_logu_najwyzej(std::string_view s, std::size_t maks) {
  std::string out;
  // The 3 is the UTF-8 length of "…", which comes on top of maks.
  out.reserve(std::min(s.size(), maks) + 3);
  if (!_do_logu(out, s, false, maks)) out += "…";
  return out;
}

std::string utf8(const std::filesystem::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path sciezka(const std::string& utf8) {
  // Built from char8_t because a path made from plain char is read in the system's narrow
  // encoding, which on Windows need not be UTF-8.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string szesnastkowo(std::string_view bajty) {
  std::string out;
  out.reserve(2 * bajty.size());
  // Unsigned, since a negative char would shift to a negative index.
  for (unsigned char b : bajty) {
    out += _CYFRY[b >> 4];
    out += _CYFRY[b & 0xf];
  }
  return out;
}

std::string dekoduj_procenty(std::string_view s, bool plus_to_spacja) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && _cyfra(s[i + 1]) >= 0 && _cyfra(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". The output is not scanned again, so "%2541" ends as
      // "%41".
      out += static_cast<char>(_cyfra(s[i + 1]) * 16 + _cyfra(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_to_spacja) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string koduj_procenty(std::string_view s, bool (*zostaw)(unsigned char c)) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Asked for each byte, not each character: "ż" (C5 BC) becomes "%C5%BC" under nierezerwowany.
    if (zostaw(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += _CYFRY_WIELKIE[c >> 4];
      out += _CYFRY_WIELKIE[c & 0xf];
    }
  }
  return out;
}

bool nierezerwowany(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace kalmero_core::tekst
