// The small files read back at start: the stored port, the native window's failure counter
// and the repair notice. Any content gives a usable value and never an exception; a port
// outside 1–65535 is never probed or used; a counter that was written is read back; a notice
// that was read is written out and read back the same.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/wspolne.hpp"
#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/naprawa_bazy/detail.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/tekst.hpp"

namespace ds = kalmero_core::desktop_shell;
using kalmero_fuzz::wymagaj;

namespace {

void zapisz(const std::filesystem::path& p, const std::string& tresc) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << tresc;
}

bool port_tcp(int p) { return p >= 1 && p <= 65535; }

std::filesystem::path baza;  // where the repair notice is looked for

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto root = kalmero_fuzz::prywatny_profil();
  kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", root);
  ds::ustawienia()._PRODUCT = &kalmero_core::product::TAMPILON;
  std::filesystem::create_directories(ds::_plik_portu().parent_path());
  baza = root / "tampilon.sqlite";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string tresc(reinterpret_cast<const char*>(data), size);

  zapisz(ds::_plik_portu(), tresc);
  const std::optional<int> zapisany = ds::_zapisany_port();
  if (zapisany) wymagaj(port_tcp(*zapisany), "zapisany port: 1–65535");
  const int domyslny = kalmero_core::product::current().default_port;
  // Every port busy and no instance anywhere: whatever was stored, only real ports are tried.
  const auto wybor = ds::wybierz_port(
      domyslny, false, zapisany,
      [](int p) -> std::optional<kalmero_core::Json> { wymagaj(port_tcp(p), "sprawdzany port: 1–65535"); return std::nullopt; },
      [](int p) { wymagaj(port_tcp(p), "sprawdzany port: 1–65535"); return true; });
  wymagaj(port_tcp(wybor.port), "wybrany port: 1–65535");

  zapisz(ds::_window_flag_path(), tresc);
  const int ile = ds::_window_fails();
  wymagaj(ile == 0 || tresc.find('|') != std::string::npos, "licznik bez \"wersja|\" to 0");
  ds::_window_fail_bump(ile + (ile < INT32_MAX));
  wymagaj(ds::_window_fails() == ile + (ile < INT32_MAX), "zapisany licznik odczytany z powrotem");

  namespace naprawa = kalmero_core::naprawa_bazy;
  if (const auto info = naprawa::detail::z_tekstu(tresc))
    wymagaj(naprawa::detail::z_tekstu(naprawa::detail::tekst_informacji(*info)) == *info,
            "informacja o naprawie zapisana i odczytana bez zmian");
  zapisz(naprawa::_plik_informacji(baza), tresc);
  if (const auto j = naprawa::odczytaj(baza))
    wymagaj(kalmero_core::tekst::poprawne_utf8(kalmero_core::dump_json(*j)), "informacja o naprawie: UTF-8");
  return 0;
}
