// Content-Disposition for downloads: an ASCII `filename` for old clients and a UTF-8
// `filename*` (RFC 5987) that keeps Polish letters.
#include <utf8proc.h>

#include <cstdlib>

#include "kalmero_core/tekst.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/errors/sciezki.hpp"

namespace kalmero_core::errors {

namespace {

// The name decomposed (NFKD) with everything outside ASCII dropped.
std::string _ascii(const std::string& nazwa) {
  utf8proc_uint8_t* nfkd = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(nazwa.data()),
                              static_cast<utf8proc_ssize_t>(nazwa.size()), &nfkd,
                              static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE));
  // Invalid UTF-8 cannot be normalised: its ASCII bytes are still the best fallback.
  std::string rozlozone = n >= 0 ? std::string(reinterpret_cast<const char*>(nfkd), static_cast<size_t>(n)) : nazwa;
  std::free(nfkd);
  std::string ascii;
  for (char c : rozlozone)
    if (static_cast<unsigned char>(c) < 0x80) ascii += c;
  return ascii;
}

std::string _zapasowa(const std::string& nazwa) {
  std::string s = _ascii(nazwa);
  for (char& c : s)
    if (c < 33 || c > 126 || c == '"' || c == '\\' || c == '/') c = '_';
  const auto poczatek = s.find_first_not_of("_ ");
  if (poczatek == std::string::npos) return "plik";
  return s.substr(poczatek, s.find_last_not_of("_ ") - poczatek + 1);
}


}  // namespace

std::map<std::string, std::string> naglowek_pobierania(const std::optional<std::string>& nazwa, bool zalacznik) {
  std::string imie = detail::ostatni_skladnik(nazwa.value_or(""));
  if (imie.empty()) imie = "plik";
  return {{"Content-Disposition", std::string(zalacznik ? "attachment" : "inline") + "; filename=\"" +
                                      _zapasowa(imie) + "\"; filename*=UTF-8''" + tekst::koduj_procenty(imie, tekst::nierezerwowany)}};
}

}  // namespace kalmero_core::errors
