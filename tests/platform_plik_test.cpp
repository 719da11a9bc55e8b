// Files by their descriptors: a new file is made for the account alone and never over another,
// reads go on from where the position was moved, and a write the system refuses throws with
// the file's name.
#include <gtest/gtest.h>

#include "kalmero_core/platform/plik.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kalmero_core::platform;

TEST(Plik, ANewFileIsTheAccountsAloneAndReadsBackFromAMovedPosition) {
  kalmero_test::TempDir dir;
  const fs::path sciezka = dir / "nowy.bin";
  {
    platform::Plik p = platform::Plik::nowy(sciezka);
    ASSERT_TRUE(p.otwarty());
    platform::zapisz_wszystko(p, "0123456789", 10, sciezka);
    EXPECT_EQ(p.zamknij(), 0);
    EXPECT_FALSE(p.otwarty());
  }
  EXPECT_FALSE(platform::Plik::nowy(sciezka).otwarty()) << "a second file of the same name";
  EXPECT_EQ(kalmero_test::read_file(sciezka), "0123456789");
#ifndef _WIN32  // POSIX permission bits
  EXPECT_EQ(fs::status(sciezka).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  const platform::Plik p = platform::Plik::do_czytania(sciezka);
  ASSERT_TRUE(p.otwarty());
  ASSERT_TRUE(platform::przesun(p, 7));
  char bufor[8] = {};
  EXPECT_EQ(platform::czytaj(p, bufor, sizeof bufor), 3);
  EXPECT_EQ(std::string(bufor, 3), "789");
  EXPECT_EQ(platform::czytaj(p, bufor, sizeof bufor), 0);
  EXPECT_FALSE(platform::Plik::do_czytania(dir / "brak").otwarty());
}

TEST(Plik, AWriteTheSystemRefusesThrowsWithTheFilesName) {
  kalmero_test::TempDir dir;
  const fs::path sciezka = dir / "tylko_do_czytania.txt";
  kalmero_test::write_file(sciezka, "x");
  const platform::Plik p = platform::Plik::do_czytania(sciezka);
  ASSERT_TRUE(p.otwarty());
  try {
    platform::zapisz_wszystko(p, "abc", 3, sciezka);
    FAIL() << "the write was taken";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), sciezka);
    EXPECT_TRUE(e.code()) << e.what();
  }
}

}  // namespace
