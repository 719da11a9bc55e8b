// File names from outside: safe_name, bez_zastrzezonych, sama_nazwa and output_path.
#include <cstdint>
#include <string>

#include "fuzz/wspolne.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/tekst.hpp"

namespace store = kalmero_core::store;
using kalmero_fuzz::wymagaj;

namespace {

// Judges the part before the first full stop, in ASCII capitals, so "con.tar.gz" counts as CON.
// The numbered devices need exactly four characters with a digit from 1 to 9: "lpt1" matches,
// "COM0" and "COM10" do not.
bool zastrzezona(std::string nazwa) {
  nazwa = nazwa.substr(0, nazwa.find('.'));
  for (char& c : nazwa) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (const char* z : {"CON", "PRN", "AUX", "NUL"})
    if (nazwa == z) return true;
  return nazwa.size() == 4 && (nazwa.starts_with("COM") || nazwa.starts_with("LPT")) && nazwa[3] >= '1' &&
         nazwa[3] <= '9';
}

// Counts the bytes that are not UTF-8 continuation bytes: 0xC5 0x82 is one code point. The count
// is right only for valid UTF-8, which the caller checks first.
std::size_t punkty_kodowe(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto root = kalmero_fuzz::prywatny_profil();
  kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Limits run from 0 to 99, so a limit of zero is tried too.
  const std::size_t max_len = data[0] % 100;
  const std::string wejscie(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string nazwa = store::safe_name(wejscie, max_len);
  wymagaj(kalmero_core::tekst::poprawne_utf8(nazwa), "safe_name: poprawne UTF-8");
  wymagaj(!nazwa.empty(), "safe_name: nigdy pusta");
  // "plik" is exempt because its four characters may exceed a tiny limit. The extra one leaves
  // room for the underscore: with a limit of 3, "CON_" passes.
  wymagaj(nazwa == "plik" || punkty_kodowe(nazwa) <= max_len + 1, "safe_name: długość (z \"_\" po nazwie urządzenia)");
  wymagaj(nazwa.find_first_of("/\\:*?\"<>|") == std::string::npos, "safe_name: bez separatorów i znaków zakazanych");
  for (unsigned char c : nazwa) wymagaj(c >= 0x20 && c != 0x7f, "safe_name: bez znaków sterujących");
  // front() and back() need a non-empty string, which the earlier check establishes.
  wymagaj(nazwa.front() != ' ' && nazwa.back() != ' ' && nazwa.back() != '.', "safe_name: końce przycięte");
  wymagaj(!zastrzezona(nazwa), "safe_name: nie nazwa urządzenia");

  const std::string bez = store::bez_zastrzezonych(wejscie);
  const auto kropka = wejscie.find('.');
  // A lone full stop after the stem goes.
  const std::string reszta = kropka == std::string::npos ? "" : wejscie.substr(kropka + 1);
  // The one permitted change, built independently here: "con.txt" gives "con_.txt", "con." gives
  // "con_", and "con" without a full stop gives "con_".
  const std::string z_podkresleniem = wejscie.substr(0, kropka) + "_" + (reszta.empty() ? "" : "." + reszta);
  wymagaj(bez == wejscie || bez == z_podkresleniem, "bez_zastrzezonych: najwyżej \"_\" po rdzeniu");
  wymagaj(!zastrzezona(kalmero_core::tekst::przytnij(bez)), "bez_zastrzezonych: wynik nie jest nazwą urządzenia");

  const std::string ostatni = store::sama_nazwa(wejscie);
  wymagaj(!ostatni.empty() && ostatni != "." && ostatni != "..", "sama_nazwa: nie pusta, nie . ani ..");
  wymagaj(ostatni.find_first_of("/\\") == std::string::npos, "sama_nazwa: bez separatorów");
  const auto sciezka = store::output_path(wejscie);
  // Comparing the parent folder shows that no part of the input added a subfolder or climbed out
  // with "..".
  wymagaj(sciezka.parent_path() == store::output_dir(), "output_path: wprost w folderze wyników");
  wymagaj(sciezka.filename() == ostatni, "output_path: nazwa to sama_nazwa");
  return 0;
}
