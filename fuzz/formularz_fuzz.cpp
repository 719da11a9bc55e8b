// The multipart form reader: the same parts with the same content whether the body comes
// whole or in pieces of any size, no content holds the separator, and a body it cannot read
// is refused with std::invalid_argument only. The input is one byte of piece size, then the
// body of a form with the boundary "XyZ".
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/wspolne.hpp"
#include "kalmero_core/web/multipart.hpp"

namespace detail = kalmero_core::web::detail;
using kalmero_fuzz::wymagaj;

namespace {

const std::string GRANICA = "XyZ";

struct Wynik {
  std::string zdarzenia;  // every event in order, with its data
  bool odmowa = false;
  bool zakonczony = false;
};

Wynik czytaj(const std::string& tresc, std::size_t kawalek) {
  Wynik w;
  std::string biezaca;
  detail::CzytnikFormularza czytnik(GRANICA, {
      [&](const detail::CzescFormularza& c) {
        w.zdarzenia += "[" + c.pole + "|" + (c.plik ? "P" + *c.plik : "-") + "|" + c.typ + "]";
        biezaca.clear();
      },
      [&](const char* d, std::size_t n) {
        wymagaj(n > 0, "dane: nigdy pusty kawałek");
        biezaca.append(d, n);
      },
      [&] {
        wymagaj(biezaca.find("\r\n--" + GRANICA) == std::string::npos, "treść części nie zawiera separatora");
        w.zdarzenia += "{" + biezaca + "}";
      },
  });
  try {
    for (std::size_t i = 0; i < tresc.size(); i += kawalek)
      czytnik.podaj(tresc.data() + i, std::min(kawalek, tresc.size() - i));
  } catch (const std::invalid_argument&) {
    w.odmowa = true;
  }
  w.zakonczony = czytnik.zakonczony();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t kawalek = data[0] % 64 + 1;
  const std::string tresc(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Wynik caly = czytaj(tresc, tresc.size() + 1);
  const Wynik w_kawalkach = czytaj(tresc, kawalek);
  wymagaj(caly.odmowa == w_kawalkach.odmowa, "odmowa niezależna od podziału");
  if (!caly.odmowa) {
    wymagaj(caly.zdarzenia == w_kawalkach.zdarzenia, "części i treść niezależne od podziału");
    wymagaj(caly.zakonczony == w_kawalkach.zakonczony, "koniec formularza niezależny od podziału");
  }

  if (const auto g = detail::granica_formularza(tresc))
    wymagaj(!g->empty() && g->size() <= 200, "granica: niepusta, najwyżej 200 bajtów");
  return 0;
}
