#include "kalmero_core/tekst.hpp"

#include <utf8proc.h>

#include <climits>

namespace kalmero_core::tekst {

namespace {
constexpr std::string_view BIALE = " \t\n\r\f\v";
}

std::string przytnij(std::string_view s) {
  auto b = s.find_first_not_of(BIALE);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(BIALE) - b + 1));
}

std::optional<long long> liczba_calkowita(std::string_view s) {
  const std::string t = przytnij(s);
  const size_t od = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (od == t.size()) return std::nullopt;
  long long v = 0;
  for (size_t i = od; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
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
      n = 1;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string do_logu(std::string_view s, bool wiersze) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    const unsigned char c = *p;
    if (n <= 0 || c < 0x20 || c == 0x7f) {
      n = 1;
      if (c == '\n' && wiersze) out += "\n  ";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      }
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string utf8(const std::filesystem::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path sciezka(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace kalmero_core::tekst
