// Failure types, the foreign-message test, the missing-component message and the advice for
// operating-system failures, under each system's rules.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <fstream>
#include <functional>

#include "kalmero_core/errors.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/store/koniec.hpp"
#include "narzedzia/tampilon/app/kopie.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web.hpp"
#include "support/support.hpp"

namespace errors = kalmero_core::errors;
namespace platform = kalmero_core::platform;
using kalmero_core::Json;

namespace {

struct SystemGuard {
  ~SystemGuard() {
    platform::testing::set_system(std::nullopt);
    platform::testing::set_packaged(std::nullopt);
  }
};

TEST(WygladaNaObcy, TellsLibraryMessagesFromOurs) {
  struct Przypadek {
    Json tekst;
    bool obcy;
  };
  const Przypadek przypadki[] = {
      {"could not convert string to float", true},
      {"unable to find trailer dictionary", true},
      {"To nie jest archiwum ZIP kopii zapasowej.", false},
      {"Not Found", false},
      {"Method Not Allowed", false},
      {"", false},
      {"  \n\t", false},
      {42, false},
      {Json::array({"the", "the"}), false},
      {"the the", true},
      {"could not convert string — ł", false},
      {"could not convert „string” to float", false},
      {"can’t can’t", false},  // U+2019 splits the word: "can" and "t" are not in the set
      {"can't can't", true},
      {"THE File", true},
  };
  for (const auto& p : przypadki) EXPECT_EQ(errors::wyglada_na_obcy(p.tekst), p.obcy) << p.tekst.dump();
}

TEST(BrakSkladnika, PackagedBuildNeverAsksToInstall) {
  SystemGuard guard;
  platform::testing::set_packaged(true);
  EXPECT_EQ(errors::brak_skladnika("Tesseract", "zainstaluj go"),
            "Tesseract powinien być w paczce programu, a go nie ma — paczka jest niekompletna. Pobierz program "
            "ponownie albo napisz do nas.");
  platform::testing::set_packaged(false);
  EXPECT_EQ(errors::brak_skladnika("Tesseract", "brew install tesseract"),
            "Tesseract jest niedostępny. Przy uruchomieniu z kodu źródłowego: brew install tesseract");
}

const std::string PELNY_DYSK =
    ". Zwolnij miejsce — np. usuń stare pliki wynikowe albo kopie zapasowe — i wykonaj operację jeszcze raz. "
    "Ponowienie bez tego nic nie da.";
const std::string BRAK_UPRAWNIEN = ". Sprawdź uprawnienia folderu albo wskaż w Ustawieniach inny folder.";
const std::string MACOS =
    " Na macOS może to też być ochrona prywatności (Ustawienia systemowe → Prywatność i ochrona → Pełny dostęp do "
    "dysku).";
const std::string WINDOWS = " Jeśli plik jest otwarty w innym programie (np. w Acrobacie), zamknij go tam.";
const std::string OTWARTY =
    " jest otwarty w innym programie (np. w Acrobacie albo w podglądzie). Zamknij go tam i spróbuj jeszcze raz.";

// A full disk in the system's own category: errno on POSIX, a Windows code on Windows.
#ifdef _WIN32
constexpr int PELNY_DYSK_SYSTEMU = ERROR_DISK_FULL;
#else
constexpr int PELNY_DYSK_SYSTEMU = ENOSPC;
#endif

TEST(RadaDlaSystemuPlikow, EachSystemsAdvice) {
  SystemGuard guard;
  using S = platform::System;
  struct Przypadek {
    S system;
    std::exception_ptr blad;
    std::string rada;
  };
  auto blad = [](auto e) { return std::make_exception_ptr(e); };
  const Przypadek przypadki[] = {
      {S::other, blad(std::runtime_error("division by zero")), ""},
      {S::other, blad(errors::BladSystemu(ENOENT, "/tmp/brak.pdf")), ""},
      {S::other, blad(errors::BladSystemu(ENOSPC)), "Na dysku zabrakło miejsca" + PELNY_DYSK},
      {S::other, blad(errors::BladSystemu(ENOSPC, "/dane/wyniki/a.pdf")), "Na dysku zabrakło miejsca (/dane/wyniki)" + PELNY_DYSK},
      {S::macos, blad(errors::BladSystemu(EACCES, "/Volumes/Dane/wyniki/ulotka.pdf")),
       "Program nie ma uprawnień do zapisu w tym miejscu (/Volumes/Dane/wyniki)" + BRAK_UPRAWNIEN + MACOS},
      {S::other, blad(errors::BladSystemu(EPERM, "/Volumes/Dane/wyniki/ulotka.pdf")),
       "Program nie ma uprawnień do zapisu w tym miejscu (/Volumes/Dane/wyniki)" + BRAK_UPRAWNIEN},
      {S::windows, blad(errors::BladSystemu(EACCES, "C:\\Dane\\wyniki\\ulotka.pdf")),
       "Program nie ma uprawnień do zapisu w tym miejscu (C:\\Dane\\wyniki)" + BRAK_UPRAWNIEN + WINDOWS},
      {S::other, blad(errors::BladSystemu(EACCES, "ulotka.pdf")),
       "Program nie ma uprawnień do zapisu w tym miejscu" + BRAK_UPRAWNIEN},
      {S::windows, blad(errors::BladSystemu(EACCES, "C:\\Dane\\ulotka.pdf", 32)), "Plik „ulotka.pdf”" + OTWARTY},
      {S::windows, blad(errors::BladSystemu(EACCES, "", 33)), "Plik" + OTWARTY},
      // Library failures are recognised by their error code and path.
      {S::other,
       blad(std::filesystem::filesystem_error("zapis", "/dane/wyniki/a.pdf",
                                              std::make_error_code(std::errc::permission_denied))),
       "Program nie ma uprawnień do zapisu w tym miejscu (/dane/wyniki)" + BRAK_UPRAWNIEN},
      {S::other, blad(std::system_error(PELNY_DYSK_SYSTEMU, std::system_category())), "Na dysku zabrakło miejsca" + PELNY_DYSK},
      {S::other, blad(std::ios_base::failure("strumień")), ""},
  };
  for (const auto& p : przypadki) {
    platform::testing::set_system(p.system);
    EXPECT_EQ(errors::rada_dla_systemu_plikow(p.blad), p.rada);
  }
  EXPECT_EQ(errors::rada_dla_systemu_plikow(std::exception_ptr()), "");
  EXPECT_EQ(errors::rada_dla_systemu_plikow(std::make_exception_ptr(42)), "");
}

#ifdef _WIN32
// Real failed Windows calls: the code GetLastError gives chooses the advice. A full disk cannot
// be made here; its code stands in the table as the system reports it.
TEST(BladSystemu, WindowsCodesOfRealCallsGetTheirAdvice) {
  kalmero_test::TempDir tmp;
  const auto plik = tmp / "ulotka.pdf";
  kalmero_test::write_file(plik, "x");
  const auto otworz = [](const std::filesystem::path& p, DWORD dostep) {
    HANDLE h = CreateFileW(p.c_str(), dostep, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD kod = GetLastError();
    return std::pair{h, kod};
  };
  const auto [pierwszy, kod_pierwszego] = otworz(plik, GENERIC_READ);  // held, shared with nobody
  ASSERT_NE(pierwszy, INVALID_HANDLE_VALUE) << kod_pierwszego;
  const auto [drugi, wspoldzielenie] = otworz(plik, GENERIC_WRITE);
  EXPECT_EQ(drugi, INVALID_HANDLE_VALUE);
  CloseHandle(pierwszy);
  const auto [trzeci, odmowa] = otworz(tmp.path(), GENERIC_WRITE);  // a folder is no file to write
  EXPECT_EQ(trzeci, INVALID_HANDLE_VALUE);

  const std::string folder = " (" + kalmero_core::tekst::utf8(tmp.path()) + ")";
  const std::pair<DWORD, std::string> przypadki[] = {
      {wspoldzielenie, "Plik „ulotka.pdf”" + OTWARTY},
      {odmowa, "Program nie ma uprawnień do zapisu w tym miejscu" + folder + BRAK_UPRAWNIEN + WINDOWS},
      {ERROR_DISK_FULL, "Na dysku zabrakło miejsca" + folder + PELNY_DYSK},
  };
  for (const auto& [kod, rada] : przypadki) {
    const errors::BladSystemu blad(std::error_code(static_cast<int>(kod), std::system_category()), plik);
    EXPECT_EQ(blad.kod_windows(), static_cast<int>(kod));
    EXPECT_EQ(errors::rada_dla_systemu_plikow(blad), rada) << kod;
  }
}

// The code the C runtime kept for its failed call goes with the failure; a code an earlier
// failure left is not taken for a later one of another kind.
TEST(BladSystemu, RuntimeCallsKeepTheirWindowsCode) {
  kalmero_test::TempDir tmp;
  const auto plik = tmp / "ulotka.pdf";
  kalmero_test::write_file(plik, "x");
  HANDLE h = CreateFileW(plik.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  const int fd = _wopen(plik.c_str(), _O_RDONLY | _O_BINARY);
  const std::error_code otwarty = platform::call_error(errno);
  CloseHandle(h);
  ASSERT_LT(fd, 0);
  EXPECT_EQ(otwarty, std::error_code(ERROR_SHARING_VIOLATION, std::system_category()));
  EXPECT_EQ(errors::rada_dla_systemu_plikow(std::filesystem::filesystem_error("open", plik, otwarty)),
            "Plik „ulotka.pdf”" + OTWARTY);
  EXPECT_EQ(platform::call_error(EBADF), std::error_code(EBADF, std::generic_category()));
  EXPECT_EQ(platform::call_error(0), std::error_code(EIO, std::generic_category()));
}
#else
TEST(BladSystemu, FromARealFailedCall) {
  // /dev/full refuses every write with ENOSPC.
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  const bool zapisano = ::write(fd, "x", 1) == 1;
  const int numer = errno;
  ::close(fd);
  ASSERT_FALSE(zapisano);
  try {
    errors::rzuc_jesli_blad(std::error_code(numer, std::system_category()), "/dev/full");
    FAIL() << "no failure raised";
  } catch (const std::exception& e) {
    const auto b = errors::jako_blad_systemu(e);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->numer(), ENOSPC);
    EXPECT_EQ(b->sciezka(), "/dev/full");
    EXPECT_FALSE(b->kod_windows());
  }
  std::error_code ec;
  (void)std::filesystem::file_size("/brak/takiego/pliku", ec);
  EXPECT_THROW(errors::rzuc_jesli_blad(ec, "/brak/takiego/pliku"), errors::BladSystemu);
  EXPECT_NO_THROW(errors::rzuc_jesli_blad(std::error_code(), "/tmp"));
}
#endif

// A whole file written onto a full disk: the system's full device (/dev/full; under Wine the
// same device through its drive Z:) refuses every write.
TEST(BladSystemu, FileWrittenOntoAFullDisk) {
#ifdef _WIN32
  const std::filesystem::path pelny = L"Z:\\dev\\full";
#else
  const std::filesystem::path pelny = "/dev/full";
#endif
  std::optional<errors::BladSystemu> blad;
  std::string rada;
  try {
    platform::write_file(pelny, "zestawienie");
  } catch (const std::filesystem::filesystem_error& e) {
    blad = errors::jako_blad_systemu(e);
    rada = errors::rada_dla_systemu_plikow(e);
  }
  ASSERT_TRUE(blad) << "the write passed";
  if (blad->numer() == ENOENT) GTEST_SKIP() << "no full device here";
  EXPECT_EQ(blad->numer(), ENOSPC);
#ifdef _WIN32
  EXPECT_EQ(blad->kod_windows(), ERROR_DISK_FULL);
#endif
  EXPECT_EQ(rada, "Na dysku zabrakło miejsca (" + kalmero_core::tekst::utf8(pelny.parent_path()) + ")" + PELNY_DYSK);
}

#ifndef _WIN32  // a tmpfs in a mount namespace of a child process
// Every failure of the store on a real disk reaches the user as advice with its status: the
// database (SQLite) and the backup (libzip) on a full disk, a read-only disk, a database held
// by another connection beyond the busy timeout. A failed backup leaves no work file. Skipped
// where no file system can be mounted.
TEST(RadyMagazynu, EveryFailureOfTheStoreIsAdvice) {
  namespace fs = std::filesystem;
  namespace store = kalmero_core::store;
  struct Przypadek {
    const char* opis;
    std::function<void(const fs::path& punkt)> przygotuj;
    std::function<void()> zrob;
    std::string rada;
    int status;
  };
  const auto zapelnij = [](const fs::path& punkt) { kalmero_test::zapelnij_dysk(punkt / "wypelnienie"); };
  const std::string pelny = "Na dysku zabrakło miejsca (", bez_prawa = "Program nie ma uprawnień do zapisu w tym miejscu (";
  store::Connection* blokada = nullptr;
  const std::vector<Przypadek> przypadki{
      {"setting, full disk", zapelnij, [] { store::set_setting("duzy", std::string(300'000, 'y')); }, pelny, 507},
      {"backup, full disk", zapelnij, [] { tampilon::zrob_kopie_zapasowa(); }, pelny, 507},
      {"setting, read-only disk",
       [](const fs::path& punkt) {
         kalmero_core::store::zamknij_baze();  // no file open for writing: the disk can turn read-only
         if (!kalmero_test::przemontuj(punkt, MS_RDONLY, nullptr)) ::_exit(78);
       },
       [] { store::set_setting("x", 1); }, bez_prawa, 500},
      {"setting, database locked elsewhere",
       [&](const fs::path&) {
         blokada = new store::Connection(store::db_path());
         blokada->exec("INSERT INTO settings VALUES ('blokada', '1')");  // holds the write lock
       },
       [] { store::set_setting("x", 1); }, std::string(errors::BAZA_ZAJETA), 503},
  };
  kalmero_test::TempDir tmp;
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.opis);
    const fs::path punkt = tmp / p.opis, raport = tmp / (std::string(p.opis) + ".raport");
    const auto status = kalmero_test::na_malym_dysku(punkt, "size=2m,mode=0700", [&] {
      std::ofstream out(raport);
      ::setenv("TAMPILON_DATA", (punkt / "dane").c_str(), 1);
      kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", tmp.path());
      store::init();
      // 600 KB that do not pack: the backup's copy fits, its archive does not.
      store::set_setting("losowe", kalmero_core::tekst::utf8(tmp.path()) + std::string(600'000, 'a'));
      store::conn([](store::Connection& c) {
        c.exec("UPDATE settings SET value = hex(randomblob(300000)) WHERE key = 'losowe'");
      });
      p.przygotuj(punkt);
      try {
        p.zrob();
        out << "bez bledu\n";
      } catch (const std::exception& e) {
        out << errors::status_rady(e) << " " << errors::rada_dla_bledu(e) << "\n";
      }
      for (const auto& e : fs::directory_iterator(store::backup_dir())) out << "w kopiach: " << e.path().filename() << "\n";
      return 0;
    });
    if (!status) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_EQ(*status, 0);
    const std::string r = kalmero_test::read_file(raport);
    EXPECT_EQ(r.rfind(std::to_string(p.status) + " " + p.rada, 0), 0u) << r;
    EXPECT_EQ(r.find("w kopiach"), std::string::npos) << r;
  }
}
#endif

}  // namespace
