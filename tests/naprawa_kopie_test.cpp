// The application's automatic backups, and the repair restoring from them: real database,
// real archives.
#include <gtest/gtest.h>
#include <zip.h>

#include <regex>

#include "kalmero_core/naprawa_bazy.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/store/koniec.hpp"
#include "narzedzia/tampilon/app/app.hpp"
#include "narzedzia/tampilon/app/kopie.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace naprawa = kalmero_core::naprawa_bazy;
namespace store = kalmero_core::store;
using kalmero_core::Json;
using namespace std::chrono_literals;

// Returns the entry names in archive order. A file that libzip cannot open gives one placeholder
// name instead, so the caller's comparison fails with a readable value rather than on a null
// handle.
std::vector<std::string> czlony(const fs::path& zip) {
  int err = 0;
  zip_t* za = zip_open(zip.string().c_str(), ZIP_RDONLY, &err);
  if (!za) return {"(not a zip)"};
  std::vector<std::string> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.emplace_back(zip_get_name(za, i, 0));
  zip_discard(za);
  return out;
}

std::vector<std::string> pliki(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // The order of directory_iterator is unspecified, so the names are sorted to be comparable with
  // an exact list; a name starting with a dot comes before `tampilon-`.
  std::sort(out.begin(), out.end());
  return out;
}

class Kopie : public ::testing::Test {
 protected:
  // The product is configured first because the store's paths depend on it. `profile` is built
  // before SetUp runs, so each test gets a fresh database under its own root.
  void SetUp() override {
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
    store::init();
  }
  // Twelve archives of ours from long ago, an hour apart from `dawno` on, oldest first.
  static std::vector<fs::path> stare_archiwa(fs::file_time_type dawno) {
    std::vector<fs::path> stare;
    for (int i = 0; i < 12; ++i) {
      stare.push_back(store::backup_dir() / ("tampilon-20200101-0000" + std::to_string(10 + i) + ".zip"));
      kalmero_test::write_file(stare.back(), "stara");
      // Files written one right after another have nearly the same time, so the ages are set by
      // hand: index 0 is the oldest, index 11 is eleven hours younger.
      fs::last_write_time(stare.back(), dawno + std::chrono::hours(i));
    }
    return stare;
  }
  kalmero_test::IsolatedProfile profile;
};

TEST_F(Kopie, ABackupHoldsTheCommittedDataAndTheRepairRestoresIt) {
  store::set_setting("firma", "Zakład „Łódź”");
  // Committed data still in the write-ahead log while another connection is open: a raw
  // copy of the database file would miss it.
  store::Connection otwarta = store::_otworz();
  otwarta.exec("INSERT INTO settings VALUES ('w_dzienniku', '1')");
  otwarta.commit();
  ASSERT_GT(fs::file_size(store::db_path().string() + "-wal"), 0u);

  const fs::path kopia = tampilon::zrob_kopie_zapasowa();
  EXPECT_TRUE(std::regex_match(kopia.filename().string(), std::regex(R"(tampilon-\d{8}-\d{6}\.zip)"))) << kopia;
  EXPECT_EQ(czlony(kopia), std::vector<std::string>{"tampilon.sqlite"});
  EXPECT_EQ(pliki(store::backup_dir()), std::vector<std::string>{kopia.filename().string()}) << "no work files left";

  {
    // Moving the connection into a block destroys it at the closing brace; left in `otwarta` it
    // would last until the end of the test, across the damage done below.
    store::Connection zamknij = std::move(otwarta);
  }
  store::zamknij_baze();  // the program has ended: its files are free to be damaged
  kalmero_test::write_file(store::db_path(), "zepsuta");
  // Without the log, both settings can come back from the archive alone. fs::remove does not fail
  // if closing has already deleted the file.
  fs::remove(store::db_path().string() + "-wal");
  const auto info = naprawa::sprawdz_i_napraw(store::db_path(), store::backup_dir());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->przywrocono, kopia.filename().string());
  EXPECT_EQ(store::get_setting("firma"), Json("Zakład „Łódź”"));
  // The row was inserted as the raw text 1, which reads back as a JSON number, not as a string.
  EXPECT_EQ(store::get_setting("w_dzienniku"), Json(1));
}

TEST_F(Kopie, OnlyTheNewestOwnArchivesAreKept) {
  const auto dawno = fs::file_time_type::clock::now() - 1000h;
  const std::vector<fs::path> stare = stare_archiwa(dawno);
  const fs::path obca = store::backup_dir() / "moja.zip";
  kalmero_test::write_file(obca, "nie nasza");
  fs::last_write_time(obca, dawno - 100h);

  const fs::path nowa = tampilon::zrob_kopie_zapasowa();
  EXPECT_TRUE(fs::exists(nowa));
  EXPECT_TRUE(fs::exists(obca)) << "archives of other names are not ours to remove";
  // Thirteen archives of ours exist after the backup and ten are kept: the new one and the nine
  // youngest old ones. Indexes 0, 1 and 2 go, 3 to 11 stay.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(fs::exists(stare[i]), i >= 3) << stare[i];
}

TEST_F(Kopie, AnArchiveNotMadeDurableRemovesNoOlderOne) {
  // A disk that refuses the sync of the new archive, then of the backups folder after the
  // rename: either way the backup fails and all twelve older archives stay.
  const std::vector<fs::path> stare = stare_archiwa(fs::file_time_type::clock::now() - 1000h);
  const std::vector<std::function<bool(const fs::path&)>> odmowy = {
      [](const fs::path& p) { return p.filename().string().ends_with(".zip.tmp"); },
      [](const fs::path& p) { return p == store::backup_dir(); },
  };
  for (std::size_t i = 0; i < odmowy.size(); ++i) {
    kalmero_core::platform::testing::set_sync_failure(odmowy[i]);
    EXPECT_THROW(tampilon::zrob_kopie_zapasowa(), fs::filesystem_error) << i;
    // An empty function lifts the refusal. EXPECT_THROW does not leave the test, so this line is
    // reached even after a failed check, and the last backup runs without a refusal.
    kalmero_core::platform::testing::set_sync_failure({});
    for (const auto& p : stare) EXPECT_TRUE(fs::exists(p)) << i << " " << p;
    for (const auto& n : pliki(store::backup_dir())) EXPECT_FALSE(n.starts_with(".")) << i << " work file left: " << n;
  }
  tampilon::zrob_kopie_zapasowa();
  EXPECT_FALSE(fs::exists(stare[0])) << "a durable archive lets the rotation go on";
}

TEST_F(Kopie, ArchivesOfAnEmptyDatabaseNeverPushOutTheNewestOneWithData) {
  // Ten archives with data, then eleven of an empty database: the newest with data stays.
  store::set_setting("firma", "Drukarnia");
  std::vector<fs::path> z_danymi;
  for (int i = 0; i < 10; ++i) {
    // Names of their own: later archives made in the same second take the freed names.
    z_danymi.push_back(store::backup_dir() / ("tampilon-dane-" + std::to_string(i) + ".zip"));
    fs::rename(tampilon::zrob_kopie_zapasowa(), z_danymi.back());
    // Ages run from 100 hours for index 0 down to 91 for index 9; the empty ones below get 50 to
    // 40, so every archive with data is older than every empty one.
    fs::last_write_time(z_danymi.back(), fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  store::delete_setting("firma");
  std::vector<fs::path> puste;
  for (int i = 0; i < 11; ++i) {
    puste.push_back(tampilon::zrob_kopie_zapasowa());
    fs::last_write_time(puste.back(), fs::file_time_type::clock::now() - std::chrono::hours(50 - i));
  }
  tampilon::zrob_kopie_zapasowa();
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(fs::exists(z_danymi[i])) << i;
  EXPECT_TRUE(fs::exists(z_danymi[9])) << "the newest archive holding data";
  // The last call adds a fresh empty archive. It and the nine youngest empty ones fill the ten
  // places, and z_danymi[9] stays as an eleventh outside that count.
  EXPECT_EQ(pliki(store::backup_dir()).size(), 11u) << "ten newest and the one with data";

  // Once a newer archive holds data, the old one goes as usual.
  store::set_setting("firma", "Drukarnia");
  tampilon::zrob_kopie_zapasowa();
  EXPECT_FALSE(fs::exists(z_danymi[9]));
  EXPECT_EQ(pliki(store::backup_dir()).size(), 10u);
}

TEST_F(Kopie, WorkFilesOfACutOffBackupAreRemovedAndArchivesAreTheAccountsAlone) {
  const fs::path kopia = tampilon::zrob_kopie_zapasowa();
#ifndef _WIN32  // POSIX permission bits
  // Masking with perms::all leaves the nine read, write and execute bits, so the check is for
  // exactly 0600.
  EXPECT_EQ(fs::status(kopia).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  const std::vector<std::string> resztki = {
      ".tampilon-20260312-081502.zip.sqlite.tmp", ".tampilon-20260312-081502.zip.sqlite.tmp-journal",
      ".tampilon-20260312-081502.zip.tmp", ".tampilon-20260312-081502.zip.tmp.Xa81Qz"};
  for (const auto& r : resztki) kalmero_test::write_file(store::backup_dir() / r, "resztka");
  kalmero_test::write_file(store::backup_dir() / ".inna.zip.tmp", "nie nasza");
  tampilon::usun_resztki_kopii();
  EXPECT_EQ(pliki(store::backup_dir()), (std::vector<std::string>{".inna.zip.tmp", kopia.filename().string()}));
}

TEST_F(Kopie, AfterARestoreTheUploadsTheOldRegistryDidNotKnowAreRegisteredAgain) {
  const fs::path stary = store::upload_dir() / "aaaaaaaaaaaaaaaa_stary.pdf";
  kalmero_test::write_file(stary, "stary");
  store::add_upload("aaaaaaaaaaaaaaaa", "stary.pdf", stary);
  tampilon::zrob_kopie_zapasowa();
  for (const std::string n : {"bbbbbbbbbbbbbbbb_nowy 1.pdf", "cccccccccccccccc_nowy 2.pdf"}) {
    kalmero_test::write_file(store::upload_dir() / n, "nowy");
    // A stored name is sixteen characters of id, an underscore, then the file name:
    // `bbbbbbbbbbbbbbbb_nowy 1.pdf` is registered as `bbbbbbbbbbbbbbbb` and `nowy 1.pdf`.
    store::add_upload(n.substr(0, 16), n.substr(17), store::upload_dir() / n);
  }
  kalmero_test::write_file(store::upload_dir() / ".wgrywany-dddddddddddddddd", "przerwany");
  store::zamknij_baze();  // the program has ended: its files are free to be damaged
  kalmero_test::write_file(store::db_path(), "zepsuta");
  fs::remove(store::db_path().string() + "-wal");
  fs::remove(store::db_path().string() + "-shm");

  // init itself finds the damaged file and restores it; the test learns the outcome from the
  // notice kept for that database path.
  store::init();
  const auto info = naprawa::odczytaj(store::db_path());
  ASSERT_TRUE(info);
  EXPECT_NE((*info)["przywrocono"], "");
  // These are the two files added after the backup. The first came back with the restored
  // registry, and the unfinished .wgrywany- file is deleted rather than registered, which leaves
  // three rows.
  EXPECT_EQ((*info)["zarejestrowano_ponownie"], 2);
  EXPECT_EQ(store::count_uploads(), 3);
  EXPECT_EQ((*store::get_upload("bbbbbbbbbbbbbbbb"))["filename"], "nowy 1.pdf");
  EXPECT_FALSE(fs::exists(store::upload_dir() / ".wgrywany-dddddddddddddddd"));
}

TEST_F(Kopie, BackupsStartWithOneWhenThereIsNone) {
  tampilon::uruchom_kopie_zapasowe();
  EXPECT_TRUE(kalmero_test::eventually(
      [] {
        // The error_code overload gives an empty range if the folder cannot be opened, so the
        // polling goes on instead of throwing.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(store::backup_dir(), ec))
          if (e.path().extension() == ".zip") return true;
        return false;
      },
      30s));
  tampilon::uruchom_kopie_zapasowe();  // a second call starts nothing more and never throws
}

}  // namespace
