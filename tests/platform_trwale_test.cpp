// Durable files: a file is written under a work name, synced, renamed into place and its
// folder synced; a failure at any step leaves no work file and the old file whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kalmero_core::platform;

std::vector<std::string> pliki(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct BezOdmow {
  ~BezOdmow() { platform::testing::set_sync_failure({}); }
};

TEST(Trwale, AWrittenFileReplacesTheOldOneWholeAndLeavesNoWorkFile) {
  kalmero_test::TempDir dir;
  const fs::path cel = dir / "port.txt";
  kalmero_test::write_file(cel, "stara treść, dłuższa niż nowa");
  std::error_code ec;
  ASSERT_TRUE(platform::zapisz_trwale(cel, "19501", ec)) << ec.message();
  EXPECT_EQ(kalmero_test::read_file(cel), "19501");
  EXPECT_EQ(pliki(dir.path()), std::vector<std::string>{"port.txt"});
#ifndef _WIN32  // POSIX permission bits
  EXPECT_EQ(fs::status(cel).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Trwale, AFailedStepLeavesNoWorkFileAndTheOldFileWhole) {
  BezOdmow bez_odmow;
  struct Przypadek {
    const char* opis;
    std::function<bool(const fs::path&)> odmowa;  // whose sync the disk refuses
    bool nowy_na_miejscu;                         // renamed before the failure
  };
  const std::vector<Przypadek> przypadki = {
      {"the work file's sync", [](const fs::path& p) { return p.filename().string().starts_with("."); }, false},
      {"the folder's sync", [](const fs::path& p) { return fs::is_directory(p); }, true},
  };
  for (const auto& p : przypadki) {
    kalmero_test::TempDir dir;
    const fs::path cel = dir / "wynik.txt";
    kalmero_test::write_file(cel, "stary");
    platform::testing::set_sync_failure(p.odmowa);
    std::error_code ec;
    EXPECT_FALSE(platform::zapisz_trwale(cel, "nowy", ec)) << p.opis;
    EXPECT_EQ(ec, std::error_code(EIO, std::generic_category())) << p.opis;
    EXPECT_EQ(pliki(dir.path()), std::vector<std::string>{"wynik.txt"}) << p.opis;
    EXPECT_EQ(kalmero_test::read_file(cel), p.nowy_na_miejscu ? "nowy" : "stary") << p.opis;
  }
}

TEST(Trwale, AFileThatCannotBeMovedIntoPlaceIsRemoved) {
  kalmero_test::TempDir dir;
  const fs::path roboczy = dir / ".wgrywany-1";
  kalmero_test::write_file(roboczy, "treść");
  fs::create_directories(dir / "zajete" / "w_srodku");  // a folder that is not empty: no rename over it
  std::error_code ec;
  EXPECT_FALSE(platform::przenies_trwale(roboczy, dir / "zajete", ec));
  EXPECT_TRUE(ec);
  EXPECT_EQ(pliki(dir.path()), std::vector<std::string>{"zajete"});

  kalmero_test::write_file(roboczy, "treść");
  ASSERT_TRUE(platform::przenies_trwale(roboczy, dir / "plik.pdf", ec)) << ec.message();
  EXPECT_EQ(kalmero_test::read_file(dir / "plik.pdf"), "treść");
  EXPECT_FALSE(fs::exists(roboczy));
}

TEST(Trwale, OnlyWorkFilesOfDurableWritesOlderThanTheBoundAreRemoved) {
  kalmero_test::TempDir dir;
  const auto teraz = fs::file_time_type::clock::now();
  struct Plik {
    const char* nazwa;
    std::chrono::minutes wiek;
    bool zostaje;
  };
  const std::vector<Plik> pliki_folderu = {
      {".zapis-0123456789ab", std::chrono::minutes(60), false},  // left by a run that was cut off
      {".zapis-abcdef012345", std::chrono::minutes(0), true},    // being written now
      {".zapis-0123456789a", std::chrono::minutes(60), true},    // not a work name: too short,
      {".zapis-0123456789abc", std::chrono::minutes(60), true},  // too long,
      {".zapis-0123456789AB", std::chrono::minutes(60), true},   // not our digits,
      {"zapis-0123456789ab", std::chrono::minutes(60), true},    // no dot
      {"port.txt", std::chrono::minutes(60), true},
  };
  for (const auto& p : pliki_folderu) {
    kalmero_test::write_file(dir / p.nazwa, "treść");
    fs::last_write_time(dir / p.nazwa, teraz - p.wiek);
  }
  fs::create_directory(dir / ".zapis-fedcba987654");  // a folder is never a work file
  fs::last_write_time(dir / ".zapis-fedcba987654", teraz - std::chrono::minutes(60));

  EXPECT_EQ(platform::usun_resztki_zapisu(dir.path(), teraz - std::chrono::seconds(10)), 1);
  std::vector<std::string> zostaly = {".zapis-fedcba987654"};
  for (const auto& p : pliki_folderu)
    if (p.zostaje) zostaly.push_back(p.nazwa);
  std::sort(zostaly.begin(), zostaly.end());
  EXPECT_EQ(pliki(dir.path()), zostaly);
  // Without a bound, every work file goes; a folder that is not there is no failure.
  EXPECT_EQ(platform::usun_resztki_zapisu(dir.path()), 1);
  EXPECT_FALSE(fs::exists(dir / ".zapis-abcdef012345"));
  EXPECT_EQ(platform::usun_resztki_zapisu(dir / "nie-ma"), 0);
}

}  // namespace
