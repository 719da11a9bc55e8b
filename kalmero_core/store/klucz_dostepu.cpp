// The access key of other machines of the network, kept in the data folder for this account
// alone.
#include <fstream>
#include <mutex>
#include <system_error>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/store/connection.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::store {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t BAJTY_KLUCZA = 16;
std::mutex g_klucz;  // one maker of the key at a time

fs::path _plik_klucza() { return data_dir() / "klucz_dostepu"; }

bool _wyglada_na_klucz(const std::string& s) {
  return s.size() == 2 * BAJTY_KLUCZA &&
         s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string _wylosuj() {
  unsigned char bajty[BAJTY_KLUCZA];
  if (!platform::random_bytes(bajty, sizeof bajty)) throw std::runtime_error("brak losowych bajtów");
  return tekst::szesnastkowo({reinterpret_cast<const char*>(bajty), sizeof bajty});
}

// Writes the key for this account alone and puts it in place durably, whole or not at all.
void _zapisz(const std::string& klucz) {
  const fs::path plik = _plik_klucza();
  std::error_code ec;
  if (!platform::zapisz_trwale(plik, klucz, ec)) throw fs::filesystem_error("zapis", plik, ec);
}

}  // namespace

std::string klucz_dostepu() {
  std::ifstream in(_plik_klucza(), std::ios::binary);
  std::string klucz;
  if (!in || !std::getline(in, klucz) || !_wyglada_na_klucz(klucz)) return "";
  return klucz;
}

std::string zapewnij_klucz_dostepu() {
  std::lock_guard lock(g_klucz);
  std::string klucz = klucz_dostepu();
  if (klucz.empty()) {
    klucz = _wylosuj();
    _zapisz(klucz);
  }
  return klucz;
}

std::string nowy_klucz_dostepu() {
  std::lock_guard lock(g_klucz);
  const std::string klucz = _wylosuj();
  _zapisz(klucz);
  return klucz;
}

}  // namespace kalmero_core::store
