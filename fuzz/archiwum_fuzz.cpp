// Restoring the database from a backup archive whose member names and contents are anything:
// the bytes go to the one file asked for and nowhere else, whatever a name says; the
// database is restored exactly when the first member named like a database is a healthy one;
// a refusal leaves no file; nothing is thrown and the temporary folder goes. The input is
// either a list of members (name, and a healthy database or any bytes) or, after a first
// byte "Z", the archive file itself.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/wspolne.hpp"
#include "kalmero_core/naprawa_bazy/detail.hpp"

namespace fs = std::filesystem;
namespace detail = kalmero_core::naprawa_bazy::detail;
using kalmero_fuzz::wymagaj;

namespace {

fs::path korzen;
std::vector<std::string> poza_praca;  // the profile's files outside the work folders, as they were
std::string zdrowa;  // a healthy database file: a "settings" table

std::string czytaj(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void zapisz(const fs::path& p, const std::string& tresc) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << tresc;
}

bool nazwa_bazy(const std::string& n) { return n.ends_with(".sqlite") || n.ends_with(".db"); }

// Every file below `folder`, relative to it, in order; those of `bez` (folders of `folder`) left out.
std::vector<std::string> pliki(const fs::path& folder, std::initializer_list<const char*> bez = {}) {
  std::vector<std::string> wynik;
  for (auto w = fs::recursive_directory_iterator(folder); w != fs::recursive_directory_iterator(); ++w) {
    const std::string nazwa = fs::relative(w->path(), folder).string();
    if (std::find(bez.begin(), bez.end(), nazwa) != bez.end()) w.disable_recursion_pending();
    else wynik.push_back(nazwa);
  }
  std::sort(wynik.begin(), wynik.end());
  return wynik;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korzen = kalmero_fuzz::prywatny_profil();
  ::setenv("TMPDIR", (korzen / "tmp").c_str(), 1);
  const fs::path baza = korzen / "zdrowa.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(baza.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT)", nullptr, nullptr, nullptr) != SQLITE_OK)
    std::abort();
  sqlite3_close(db);
  zdrowa = czytaj(baza);
  fs::create_directories(korzen / "praca");
  fs::create_directories(korzen / "tmp");
  poza_praca = pliki(korzen, {"praca", "tmp"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path praca = korzen / "praca", tmp = korzen / "tmp";
  fs::remove_all(praca);
  fs::remove_all(tmp);
  fs::create_directories(praca);
  fs::create_directories(tmp);
  const fs::path archiwum = praca / "kopia.zip", cel = praca / "baza.sqlite";
  const bool surowe = size > 0 && data[0] == 'Z';

  // Whether the first member named like a database is the healthy one; absent: no such member.
  std::optional<bool> oczekiwane;
  if (surowe) {
    zapisz(archiwum, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    FuzzedDataProvider dane(data, size);
    int blad = 0;
    zip_t* z = zip_open(archiwum.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &blad);
    wymagaj(z != nullptr, "archiwum do zapisu");
    for (int i = 0; i < 4 && dane.remaining_bytes() > 0; ++i) {
      // libzip reads names as C strings: a name ends at its first NUL.
      std::string nazwa = dane.ConsumeRandomLengthString(64);
      nazwa = nazwa.substr(0, nazwa.find('\0'));
      const bool baza = dane.ConsumeBool();
      const std::string tresc = baza ? zdrowa : dane.ConsumeRandomLengthString(256);
      zip_source_t* zrodlo = zip_source_buffer_create(nullptr, 0, 0, nullptr);
      zip_source_begin_write(zrodlo);
      zip_source_write(zrodlo, tresc.data(), tresc.size());
      zip_source_commit_write(zrodlo);
      if (zip_file_add(z, nazwa.c_str(), zrodlo, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(zrodlo);
        continue;
      }
      if (!oczekiwane && nazwa_bazy(nazwa)) oczekiwane = baza;
    }
    wymagaj(zip_close(z) == 0, "archiwum zapisane");
  }

  // libzip writes no file for an archive without members.
  const std::vector<std::string> bez_celu = fs::exists(archiwum) ? std::vector<std::string>{"kopia.zip"}
                                                                  : std::vector<std::string>{};
  bool przywrocono = false;
  try {
    przywrocono = detail::przywroc(archiwum, cel, {"settings"}, true) == detail::Przywrocenie::przywrocona;
  } catch (...) {
    wymagaj(false, "przywroc: nigdy wyjątek");
  }
  if (oczekiwane) wymagaj(przywrocono == *oczekiwane, "przywrócona dokładnie zdrowa baza pierwszego członu bazy");
  else if (!surowe) wymagaj(!przywrocono, "bez członu bazy nic do przywrócenia");
  if (przywrocono) wymagaj(czytaj(cel) == zdrowa || surowe, "przywrócona baza to ta z archiwum");
  std::vector<std::string> oczekiwane_pliki = bez_celu;
  if (przywrocono) oczekiwane_pliki.insert(oczekiwane_pliki.begin(), "baza.sqlite");
  wymagaj(pliki(praca) == oczekiwane_pliki,
          "w folderze tylko archiwum i, po przywróceniu, baza");
  wymagaj(pliki(korzen, {"praca", "tmp"}) == poza_praca, "nic zapisane poza folderem celu");
  wymagaj(fs::is_empty(tmp), "folder tymczasowy usunięty");
  return 0;
}
