// The download header made from any file name: one safe header line whose UTF-8 name is the
// last path component of what was given.
#include <cstdint>
#include <string>

#include "fuzz/wspolne.hpp"
#include "kalmero_core/errors.hpp"

using kalmero_fuzz::wymagaj;

namespace {

// Only uppercase digits count: 'C' gives 12, while 'c' gives -1, so an escape written in lowercase
// fails the check in the decoding loop.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The lowest bit of the first byte picks attachment or inline; the remaining bytes are the file
  // name, so it may hold NULs, line breaks or broken UTF-8.
  const bool zalacznik = data[0] & 1;
  const std::string nazwa(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto naglowki = kalmero_core::errors::naglowek_pobierania(nazwa, zalacznik);
  wymagaj(naglowki.size() == 1 && naglowki.count("Content-Disposition"), "jeden nagłówek Content-Disposition");
  const std::string& w = naglowki.at("Content-Disposition");
  for (unsigned char c : w) wymagaj(c >= 0x20 && c < 0x7f, "wartość w drukowalnym ASCII (nic nie dzieli nagłówka)");

  const std::string poczatek = std::string(zalacznik ? "attachment" : "inline") + "; filename=\"";
  wymagaj(w.starts_with(poczatek), "rodzaj i filename na początku");
  const auto koniec = w.find("\"; filename*=UTF-8''", poczatek.size());
  wymagaj(koniec != std::string::npos, "filename* po filename");
  const std::string ascii = w.substr(poczatek.size(), koniec - poczatek.size());
  wymagaj(!ascii.empty() && ascii.find_first_of("\"\\/ ") == std::string::npos, "filename: niepusta, bez cudzysłowu, ukośników i spacji");

  std::string utf8;
  // 20 is the length of the marker found above, from its closing quote to the two apostrophes.
  const std::string zakodowana = w.substr(koniec + 20);
  for (std::size_t i = 0; i < zakodowana.size(); ++i) {
    if (zakodowana[i] == '%') {
      // Both digits must lie inside the string: a value ending in "%C" has size 2, and 0 + 2 < 2
      // fails before either digit is read.
      wymagaj(i + 2 < zakodowana.size() && hex(zakodowana[i + 1]) >= 0 && hex(zakodowana[i + 2]) >= 0,
              "filename*: poprawne kodowanie procentowe");
      // "%C5" becomes 12 * 16 + 5 = 197, the byte 0xC5; the loop's own step then passes the second
      // digit.
      utf8 += static_cast<char>(hex(zakodowana[i + 1]) * 16 + hex(zakodowana[i + 2]));
      i += 2;
    } else {
      utf8 += zakodowana[i];
    }
  }
  // A backslash is a separator on Windows only (and this runs as Linux).
  wymagaj(!utf8.empty() && utf8.find('/') == std::string::npos, "filename*: niepusta, bez ukośnika");
  // "plik" is accepted for any input; otherwise the decoded bytes must end the given name
  // unchanged, as "b.pdf" does for "a/b.pdf".
  wymagaj(utf8 == "plik" || nazwa.ends_with(utf8), "filename*: ostatni składnik podanej nazwy");
  return 0;
}
