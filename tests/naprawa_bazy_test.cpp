// The start-up check and the repair from backups, on real SQLite files and real ZIP archives.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zip.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include "kalmero_core/errors.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/naprawa_bazy.hpp"
#include "kalmero_core/naprawa_bazy/testing.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/tekst.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace naprawa = kalmero_core::naprawa_bazy;
namespace platform = kalmero_core::platform;
namespace store = kalmero_core::store;
using kalmero_core::tekst::sciezka;
using kalmero_core::tekst::utf8;
using kalmero_core::Json;
using kalmero_test::read_file;
using kalmero_test::write_file;
using namespace std::chrono_literals;

#ifdef _WIN32
// A constant rather than a macro, so that both platforms' values stand in one ordinary expression
// and both get compiled. It decides what a one-byte file counts as and which characters a strange
// folder name may hold.
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

// Appends to the last name without a separator: "tampilon.sqlite" and "-wal" give
// "tampilon.sqlite-wal", where operator/ would give a path inside a folder. The path is taken by
// value, so the caller's own stays as it was.
fs::path z(fs::path p, const std::string& suffix) { return p += suffix; }

// A real database; with `settings` it holds the row ("zrodlo", zrodlo) that names it.
void baza(const fs::path& p, const std::string& zrodlo, bool settings = true) {
  store::Connection c(p);
  if (settings) {
    c.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    c.exec("INSERT INTO settings VALUES ('zrodlo', ?)", zrodlo);
  } else {
    c.exec("CREATE TABLE inna (x)");
  }
  // Enough pages that one in the middle can be spoilt.
  c.exec("CREATE TABLE wypelnienie (x BLOB)");
  // Four rows of 900 bytes fit on a page of 4096, so 40 rows take about ten pages. That clears the
  // six-page minimum that zepsuj_strony() asserts.
  for (int i = 0; i < 40; ++i) c.exec("INSERT INTO wypelnienie VALUES (randomblob(900))");
  // Callers go on to read the raw bytes of the file, so the rows have to be in it when this
  // returns.
  c.commit();
}

// Where a restored or surviving database came from (its "zrodlo" row).
std::string zrodlo(const fs::path& p) {
  store::Connection c(p);
  // Needs a database made by baza() with settings: the row is dereferenced without a check.
  return c.query_one("SELECT value FROM settings WHERE key = 'zrodlo'")->text(0);
}

// A database whose pages 3 to 5 were overwritten with garbage.
void zepsuj_strony(const fs::path& p) {
  std::string bytes = read_file(p);
  // The overwritten range must lie inside the file. In a helper, ASSERT ends the helper and not
  // the test, which goes on with the failure recorded.
  ASSERT_GT(bytes.size(), 6u * 4096);
  // Pages are counted from 1, so page 3 starts at byte 8192 and page 5 ends before byte 20480.
  // Page 1, with the file header and the schema, stays intact: the file still looks like a
  // database and the damage shows when its pages are checked. The garbage is the same on every
  // run: 0xA5 at byte 8192, 0xBA at the next.
  for (std::size_t i = 2 * 4096; i < 5 * 4096; ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 31));
  write_file(p, bytes);
}

// Writes the members in the order given, which matters to the tests where an archive holds two
// databases. The file's time is the backup's age as far as the repair is concerned.
void archiwum(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& czlony,
              fs::file_time_type czas) {
  int err = 0;
  zip_t* za = zip_open(utf8(zip).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [nazwa, tresc] : czlony) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it when the archive is
    // closed, so `czlony` must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, tresc.data(), tresc.size(), 0);
    ASSERT_GE(zip_file_add(za, nazwa.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(za);
  }
  // The archive is written here, not while members are added. Its time can therefore be set only
  // afterwards, or the write would replace it.
  ASSERT_EQ(zip_close(za), 0);
  fs::last_write_time(zip, czas);
}

// Names of the direct entries, folders included, so "backups" appears in each listing of the data
// folder. They are sorted because a directory iterator promises no order and the tests compare
// whole lists.
std::vector<std::string> pliki(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The expected `kopia_z` for a file's time, worked out apart from the repair: local time with the
// seconds dropped. The file clock has its own epoch and possibly its own tick, hence the
// conversion to system time and the cast before to_time_t.
std::string czas_minuty(fs::file_time_type t) {
  return platform::czas_lokalny("%Y-%m-%dT%H:%M", std::chrono::system_clock::to_time_t(
                                                     std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                                         std::chrono::file_clock::to_sys(t))));
}

// Googletest builds a new object for each test, so the counter and the paths start afresh. Tests
// that loop over several cases have to reset the folders themselves.
class Naprawa : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder);
    fs::create_directories(kopie);
  }
  // The bytes of a healthy database named `nazwa`, or of one without "settings".
  std::string zdrowa(const std::string& nazwa, bool settings = true) {
    // The counter keeps names apart when one label is used twice, since baza() would fail on
    // tables that already exist. The file lies in `tmp`, outside `folder`, so that it does not
    // turn up in the listings the tests compare.
    const fs::path p = tmp / ("zrodlo-" + nazwa + std::to_string(licznik++));
    baza(p, nazwa, settings);
    return read_file(p);
  }
  // There is no counter in this name, so a label can be used once per test; a second call would
  // meet the tables of the first.
  std::string uszkodzona_strona(const std::string& nazwa) {
    const fs::path p = tmp / ("zepsuta-" + nazwa);
    baza(p, nazwa);
    zepsuj_strony(p);
    return read_file(p);
  }
  // `wiek` is how long ago the backup was made: 48h gives an older archive than 2h, whatever order
  // the two are created in.
  fs::path kopia(const std::string& nazwa, const std::vector<std::pair<std::string, std::string>>& czlony,
                 std::chrono::hours wiek) {
    const fs::path p = kopie / nazwa;
    archiwum(p, czlony, fs::file_time_type::clock::now() - wiek);
    return p;
  }

  // Stands first because the paths below are built from it, and members are initialised in the
  // order of their declaration.
  kalmero_test::TempDir tmp;
  const fs::path folder = tmp / u8"dane Łódź";  // non-ASCII kept in the notice
  const fs::path d = folder / "tampilon.sqlite";
  const fs::path kopie = folder / "backups";
  int licznik = 0;
};

// nullopt means that the check found nothing to repair. A missing file, an empty one and a healthy
// one all give it here, and none of them may gain a set-aside file or a notice.
TEST_F(Naprawa, EmptyOrMissingOrHealthyDatabaseIsLeftAlone) {
  EXPECT_EQ(naprawa::sprawdz_i_napraw(d, kopie), std::nullopt);
  EXPECT_FALSE(fs::exists(d)) << "nothing is created";

  // Left alone because no backup exists. With a healthy backup at hand the same empty file counts
  // as damage, as the test of too short files shows.
  write_file(d, "");
  EXPECT_EQ(naprawa::sprawdz_i_napraw(d, kopie), std::nullopt);
  EXPECT_EQ(pliki(folder), (std::vector<std::string>{"backups", "tampilon.sqlite"}));
  EXPECT_EQ(fs::file_size(d), 0u);

  fs::remove(d);
  baza(d, "moja");
  EXPECT_EQ(naprawa::sprawdz_i_napraw(d, kopie), std::nullopt);
  EXPECT_EQ(zrodlo(d), "moja");
  EXPECT_FALSE(fs::exists(naprawa::_plik_informacji(d)));
}

// One way to spoil a database: `zrob` leaves a damaged file at the path it gets. `nazwa` becomes
// part of the test's name, so it may hold only letters and digits.
struct Uszkodzenie {
  const char* nazwa;
  std::function<void(const fs::path&)> zrob;
};

// The parameter is added in a class of its own, so that Naprawa stays usable with TEST_F.
class Uszkodzona : public Naprawa, public ::testing::WithParamInterface<Uszkodzenie> {};

TEST_P(Uszkodzona, IsSetAsideAndTheNewestHealthyBackupRestored) {
  GetParam().zrob(d);
  // Read before the repair, as the file is moved away from this path and the comparison below
  // needs its exact bytes.
  const std::string zepsuta = read_file(d);
  kopia("tampilon-starsza.zip", {{"tampilon.sqlite", zdrowa("starsza")}}, 48h);
  const fs::path nowsza = kopia("tampilon-nowsza.zip", {{"tampilon.sqlite", zdrowa("nowsza")}}, 2h);

  const auto info = naprawa::sprawdz_i_napraw(d, kopie);
  ASSERT_TRUE(info);
  // The path goes into a pattern, so its special characters are escaped first: the dot of
  // "tampilon.sqlite" becomes "\." and matches a dot alone. In the replacement "$&" stands for the
  // matched character. A fitting suffix is ".uszkodzona-20260101-000000".
  EXPECT_TRUE(std::regex_match(info->uszkodzona, std::regex(std::regex_replace(
                                                     utf8(d), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                                 R"(\.uszkodzona-\d{8}-\d{6})")))
      << info->uszkodzona;
  EXPECT_EQ(read_file(sciezka(info->uszkodzona)), zepsuta);
  EXPECT_EQ(zrodlo(d), "nowsza");
  EXPECT_EQ(info->przywrocono, "tampilon-nowsza.zip");
  // The notice gives the archive's own modification time, not the time of the repair, which is in
  // `kiedy`.
  EXPECT_EQ(info->kopia_z, czas_minuty(fs::last_write_time(nowsza)));
  EXPECT_TRUE(std::regex_match(info->kiedy, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << info->kiedy;

  // Each value a JSON string with non-ASCII as itself (a Windows path's separators escaped).
  const auto j = [](const std::string& v) { return Json(v).dump(); };
  // Built by hand so that the order of the keys and the spaces after commas and colons are checked
  // too. Comparing parsed JSON would miss a change in either.
  const std::string oczekiwany = "{\"uszkodzona\": " + j(info->uszkodzona) + ", \"przywrocono\": " +
                                 j(info->przywrocono) + ", \"kopia_z\": " + j(info->kopia_z) + ", \"kiedy\": " +
                                 j(info->kiedy) + "}";
  EXPECT_EQ(read_file(naprawa::_plik_informacji(d)), oczekiwany);
  EXPECT_EQ(naprawa::odczytaj(d), info->json());
}

// The two kinds fail at different depths: the text file has no database header, while the other
// has a sound first page and garbage further in. The lambda at the end turns `nazwa` into the
// test's suffix in place of a number.
INSTANTIATE_TEST_SUITE_P(
    Rodzaje, Uszkodzona,
    ::testing::Values(Uszkodzenie{"PlikTekstowy", [](const fs::path& p) { write_file(p, "to nie jest baza\n"); }},
                      Uszkodzenie{"StronaZeSmieciami",
                                  [](const fs::path& p) {
                                    baza(p, "zepsuta");
                                    zepsuj_strony(p);
                                  }}),
    [](const auto& info) { return std::string(info.param.nazwa); });

TEST_F(Naprawa, ANewerBackupThatIsUnusableIsSkipped) {
  struct Przypadek {
    const char* opis;
    std::vector<std::pair<std::string, std::string>> nowsza;
  };
  // In the last case the archive does hold a healthy database, but as its second one. The expected
  // result shows that an archive is judged by its first database member and is not searched for a
  // better one.
  const std::vector<Przypadek> przypadki{
      {"lacks settings", {{"tampilon.sqlite", zdrowa("nowsza", false)}}},
      {"fails the quick check", {{"tampilon.sqlite", uszkodzona_strona("nowsza")}}},
      {"holds no database", {{"notatka.txt", "x"}}},
      {"first .db member unhealthy, later .sqlite healthy",
       {{"dane/a.db", zdrowa("nowsza-a", false)}, {"b.sqlite", zdrowa("nowsza-b")}}},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.opis);
    // Only the backups are reset. Files set aside in earlier rounds stay in the folder, so the
    // repair also has to find a free name when two rounds fall in the same second.
    fs::remove_all(kopie);
    fs::create_directories(kopie);
    write_file(d, "zepsuta");
    kopia("tampilon-1.zip", {{"tampilon.sqlite", zdrowa("starsza")}}, 30h);
    kopia("tampilon-2.zip", p.nowsza, 1h);
    // Written just now, this is the newest of the three. The repair has to pass over it and over
    // the one-hour-old archive before it reaches the one from 30 hours ago.
    write_file(kopie / "tampilon-3.zip", "to nie jest zip");

    const auto info = naprawa::sprawdz_i_napraw(d, kopie);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->przywrocono, "tampilon-1.zip");
    EXPECT_EQ(zrodlo(d), "starsza");
    fs::remove(d);
  }
}

TEST_F(Naprawa, AnArchiveOfADatabaseWithoutRowsNeverCountsAsNewerThanOneWithData) {
  // Healthy as far as its structure goes, since the settings table exists, but without a single
  // row. Age alone would make such a backup win.
  const auto pusta = [&] {
    const fs::path p = tmp / ("pusta" + std::to_string(licznik++));
    store::Connection c(p);
    c.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    // The bytes are read while the connection is still open, so the table must be committed first.
    c.commit();
    return read_file(p);
  };
  struct Przypadek {
    const char* opis;
    std::vector<std::pair<std::string, std::string>> starsza, nowsza;
    std::string przywrocono;
  };
  // Data beats age in the first case: the 30-hour-old archive wins over the empty one from an hour
  // ago. Where both are empty, age decides again and the newer one is restored.
  const std::vector<Przypadek> przypadki{
      {"newer one empty", {{"tampilon.sqlite", zdrowa("z danymi")}}, {{"tampilon.sqlite", pusta()}}, "tampilon-1.zip"},
      {"only empty ones", {{"tampilon.sqlite", pusta()}}, {{"tampilon.sqlite", pusta()}}, "tampilon-2.zip"},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.opis);
    // The whole folder is cleared here, unlike in the previous test, because a set-aside file from
    // an earlier round would spoil the count of four below.
    fs::remove_all(folder);
    fs::create_directories(kopie);
    write_file(d, "zepsuta");
    kopia("tampilon-1.zip", p.starsza, 30h);
    kopia("tampilon-2.zip", p.nowsza, 1h);
    const auto info = naprawa::sprawdz_i_napraw(d, kopie);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->przywrocono, p.przywrocono);
    EXPECT_EQ(pliki(folder).size(), 4u) << "backups, the database, the set-aside file, the notice";
  }
}

TEST_F(Naprawa, ARecordOfAnUnfinishedRepairBesideAHealthyDatabaseIsDropped) {
  // The record's removal failed, or the folder was copied with it: the database is healthy.
  const std::vector<std::pair<const char*, std::string>> rekordy{
      {"nothing restored", ""},
      {"a copy waiting", "tampilon-1.zip"},
  };
  for (const auto& [opis, przywrocono] : rekordy) {
    SCOPED_TRACE(opis);
    fs::remove_all(folder);
    fs::create_directories(kopie);
    baza(d, "zdrowa");
    const std::string przed = read_file(d);
    // The waiting copy has other content than the database, so the byte comparison below would
    // show it if the copy were swapped in.
    if (!przywrocono.empty()) write_file(z(d, ".przywracana"), zdrowa("kopia"));
    // The record names a set-aside file that does not exist. The path goes through Json to be
    // quoted and escaped, since on Windows it holds backslashes.
    const std::string rekord = "{\"uszkodzona\": " + Json(utf8(z(d, ".uszkodzona-20260101-000000"))).dump() +
                               ", \"przywrocono\": \"" + przywrocono + "\", \"kopia_z\": \"\", \"kiedy\": \"\"}";
    write_file(z(d, ".naprawa-w-toku"), rekord);

    EXPECT_EQ(naprawa::sprawdz_i_napraw(d, kopie), std::nullopt);
    EXPECT_EQ(read_file(d), przed);
    // Both the record and the waiting copy are gone, and no notice was written: nothing was
    // repaired, so there is nothing to tell.
    EXPECT_EQ(pliki(folder), (std::vector<std::string>{"backups", "tampilon.sqlite"}));
  }
}

TEST_F(Naprawa, MemberNamesEndingInUpperCaseDbAreNotTheDatabase) {
  write_file(d, "zepsuta");
  // The upper-case member comes first and is healthy, so it would be restored if the comparison of
  // endings ignored case.
  kopia("k.zip", {{"WIELKIE.DB", zdrowa("wielkie")}, {"male.sqlite", zdrowa("male")}}, 1h);
  ASSERT_TRUE(naprawa::sprawdz_i_napraw(d, kopie));
  EXPECT_EQ(zrodlo(d), "male");
}

TEST_F(Naprawa, WithoutAnyBackupTheNoticeIsEmptyAndNoFileIsLeft) {
  write_file(d, "zepsuta");
  // A backups folder that does not exist counts as one without backups and raises no error.
  const auto info = naprawa::sprawdz_i_napraw(d, folder / "nie ma");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->przywrocono, "");
  EXPECT_EQ(info->kopia_z, "");
  // The repair does not create a new database itself. That is left to the caller, as the test of
  // store::init() at the end shows.
  EXPECT_FALSE(fs::exists(d));
  EXPECT_EQ(naprawa::odczytaj(d), info->json());
}

TEST_F(Naprawa, CompanionsStandBesideTheSetAsideFileWithTheirOldContent) {
  write_file(d, "zepsuta");
  // SQLite may rewrite or delete a log when it opens or closes the database beside it. The
  // expected text therefore proves that the log was saved as it stood before the check touched the
  // file.
  write_file(z(d, "-wal"), "dziennik sprzed sprawdzenia");
  write_file(z(d, "-shm"), "pamiec");  // not kept, but never left beside the restored database
  const auto info = naprawa::sprawdz_i_napraw(d, kopie);
  ASSERT_TRUE(info);
  EXPECT_EQ(read_file(z(sciezka(info->uszkodzona), "-wal")), "dziennik sprzed sprawdzenia");
  // A log or journal left under the old name could be taken for that of whatever database stands
  // there next, and be applied to it.
  for (const char* suf : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(z(d, suf))) << suf;
}

TEST_F(Naprawa, ASetAsideNameAlreadyTakenIsNeverOverwritten) {
  // Earlier set-aside files for this second and the next two: the repair must pick another name.
  const auto teraz = std::chrono::system_clock::now();
  std::vector<fs::path> wczesniejsze;
  // The name is precise to a second, and the clock may move on before the repair reads it. At
  // 10:15:30 the names taken end in 101530, 101531 and 101532.
  for (int s = 0; s < 3; ++s) {
    const auto t = std::chrono::system_clock::to_time_t(teraz + std::chrono::seconds(s));
    wczesniejsze.push_back(z(d, ".uszkodzona-" + platform::czas_lokalny("%Y%m%d-%H%M%S", t)));
    write_file(wczesniejsze.back(), "wcześniejsza");
  }
  write_file(d, "nowa zepsuta");
  const auto info = naprawa::sprawdz_i_napraw(d, kopie);
  ASSERT_TRUE(info);
  for (const auto& p : wczesniejsze) EXPECT_EQ(read_file(p), "wcześniejsza") << p;
  EXPECT_EQ(read_file(sciezka(info->uszkodzona)), "nowa zepsuta");
}

TEST_F(Naprawa, AMemberIsExtractedUnderAFixedNameWhateverItIsCalled) {
  kalmero_test::TempDir tymczasowy;
  // TMPDIR names the temporary folder on POSIX systems and TMP on Windows. The assertion that
  // follows makes sure the change took effect, otherwise finding the folder empty later would
  // prove nothing.
  kalmero_test::EnvGuard env{{"TMPDIR", tymczasowy.path().string()}, {"TMP", tymczasowy.path().string()}};
  // (Windows gives the folder with a separator at its end.)
  ASSERT_EQ(fs::temp_directory_path() / "", tymczasowy.path() / "");
  // Each pair holds the label stored in the database and the member's name in the archive.
  // "a/../../../y.db" goes one folder in and three out, so taken literally it would end two
  // folders above its starting point.
  const std::vector<std::pair<std::string, std::string>> nazwy = {
      {"dwukropek", "tampilon 2026-03-12 08:15.sqlite"},  // legal where the archive was made
      {"wyjscie", "../x.sqlite"},
      {"glebiej", "a/../../../y.db"},
      {"bezwzgledna", "/tmp/z.sqlite"},
      {"dysk", "C:\\kopie\\w.db"},
  };
  for (const auto& [zrodlo_kopii, czlon] : nazwy) {
    SCOPED_TRACE(czlon);
    fs::remove_all(kopie);
    fs::create_directories(kopie);
    write_file(d, "zepsuta");
    kopia("k.zip", {{czlon, zdrowa(zrodlo_kopii)}}, 1h);
    std::optional<fs::perms> tryb;
    // The permissions are read from inside the repair because the extracted copy is gone once it
    // returns. If the step is not reached, `tryb` stays empty and the comparison below fails.
    naprawa::testing::set_krok([&](std::string_view krok, const fs::path& p) {
      if (krok == "wypakowana") tryb = fs::status(p).permissions() & fs::perms::all;
    });
    const auto info = naprawa::sprawdz_i_napraw(d, kopie);
    // The hook refers to `tryb`, which lives for one round, and it outlasts the call. It is
    // cleared before the assertions because one of them can leave the test early.
    naprawa::testing::set_krok(nullptr);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->przywrocono, "k.zip");
    EXPECT_EQ(zrodlo(d), zrodlo_kopii);
#ifndef _WIN32  // POSIX permission bits
    EXPECT_EQ(tryb, fs::perms::owner_all) << "the extracted backup is the account's alone";
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(pliki(tymczasowy.path()), std::vector<std::string>{}) << "the system's temporary folder is not used";
    for (const auto& n : pliki(folder)) EXPECT_FALSE(n == ".naprawa-robocza" || n.ends_with(".przywracana")) << n;
    EXPECT_FALSE(fs::exists(tymczasowy.path().parent_path() / "y.db"));
    EXPECT_FALSE(fs::exists(tymczasowy.path().parent_path() / "x.sqlite"));
    fs::remove(d);
  }
}

TEST_F(Naprawa, AFileTooShortToBeADatabaseIsDamageWhenAHealthyBackupExists) {
  struct P {
    std::string tresc;
    bool sqlite_czyta_jako_pusta;  // else SQLite itself calls it no database
  };
  // SQLite on POSIX gives a one-byte file the size 0 (a byte it may write itself into an empty
  // file); on Windows it reads that byte and calls the file no database.
  for (const auto& [tresc, pusta] : {P{"", true}, P{"x", !WINDOWS}, P{std::string(100, '\0'), false}}) {
    SCOPED_TRACE(tresc.size());
    fs::remove_all(folder);
    fs::create_directories(kopie);
    write_file(d, tresc);
    kopia("tampilon-starsza.zip", {{"tampilon.sqlite", zdrowa("starsza")}}, 48h);
    kopia("tampilon-nowsza.zip", {{"tampilon.sqlite", zdrowa("nowsza")}}, 2h);
    // The newest archive holds a text under the database's name, so the healthy one from two hours
    // ago is the right choice.
    kopia("tampilon-zepsuta.zip", {{"tampilon.sqlite", "zepsuta"}}, 1h);
    const auto info = naprawa::sprawdz_i_napraw(d, kopie);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->przywrocono, "tampilon-nowsza.zip");
    EXPECT_EQ(zrodlo(d), "nowsza");
    // The short file is kept as well, even when it has no bytes at all.
    EXPECT_EQ(read_file(sciezka(info->uszkodzona)), tresc);
    EXPECT_EQ(naprawa::odczytaj(d), info->json());

    // Without a healthy backup, what SQLite reads as empty is a new installation, left alone.
    fs::remove_all(folder);
    fs::create_directories(kopie);
    write_file(d, tresc);
    kopia("tampilon-zepsuta.zip", {{"tampilon.sqlite", "zepsuta"}}, 1h);
    // With no healthy backup SQLite's own reading decides. The empty file, and on POSIX the
    // one-byte file, stays in place; the 100 zero bytes are set aside and no database is left at
    // the path.
    if (pusta) {
      EXPECT_EQ(naprawa::sprawdz_i_napraw(d, kopie), std::nullopt);
      EXPECT_EQ(read_file(d), tresc);
      EXPECT_EQ(pliki(folder), (std::vector<std::string>{"backups", "tampilon.sqlite"}));
    } else {
      const auto bez = naprawa::sprawdz_i_napraw(d, kopie);
      ASSERT_TRUE(bez);
      EXPECT_EQ(bez->przywrocono, "");
      EXPECT_FALSE(fs::exists(d));
    }
  }
}

// 225 letters and ".sqlite" make 232 characters, and the set-aside suffix brings them to 259. The
// shorter suffixes still fit: ".przywracana" gives 244 and ".naprawa-w-toku" 247. So the failure
// comes at the set-aside itself, when earlier work may already need undoing.
TEST_F(Naprawa, ASetAsideThatFailsLeavesEveryFileAsItWas) {
  // The set-aside name is 27 characters longer than the database's: beyond 255 it fails.
  const fs::path dluga = folder / (std::string(225, 'a') + ".sqlite");
  baza(dluga, "zepsuta");
  {
    // A committed row that only the log holds.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(utf8(dluga).c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; INSERT INTO settings VALUES ('w_dzienniku', '1');", nullptr, nullptr,
                 nullptr);
    // Without this, closing the last connection would copy the log into the database and delete
    // it, and no log would be left to protect.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
  }
  // Done after the close, because SQLite needed a sound file to write the row above.
  zepsuj_strony(dluga);
  write_file(z(dluga, "-journal"), "dziennik wycofania");
  const std::string baza_przed = read_file(dluga), wal_przed = read_file(z(dluga, "-wal"));
  // Shows that the log really holds a page: its header of 32 bytes and one frame of 24 + 4096
  // bytes already make 4152.
  ASSERT_GT(wal_przed.size(), 4096u);
  kopia("tampilon-1.zip", {{"tampilon.sqlite", zdrowa("kopia")}}, 1h);
  // The -shm file is an index that SQLite rebuilds from the log. It may come or go whenever the
  // database is opened, so it is left out on both sides of the comparison.
  const auto bez_shm = [&](std::vector<std::string> v) {
    v.erase(std::remove(v.begin(), v.end(), z(dluga, "-shm").filename().string()), v.end());
    return v;
  };
  const auto przed = bez_shm(pliki(folder));

  EXPECT_THROW(naprawa::sprawdz_i_napraw(dluga, kopie), fs::filesystem_error);
  EXPECT_EQ(read_file(dluga), baza_przed);
  EXPECT_EQ(read_file(z(dluga, "-wal")), wal_przed);
  EXPECT_EQ(read_file(z(dluga, "-journal")), "dziennik wycofania");
  EXPECT_EQ(bez_shm(pliki(folder)), przed) << "no restored copy, record or notice left";
}

#ifndef _WIN32  // a child process cut off by fork
// Cut off at every step (the process ends there, as under kill -9), the repair is finished by
// the next start: the restored data, the damaged file and its log set aside, and the notice.
TEST_F(Naprawa, ARepairCutOffAtAnyStepIsFinishedByTheNextStart) {
  kalmero_test::TempDir tymczasowy;  // what a cut-off extraction leaves behind stays here
  kalmero_test::EnvGuard env{{"TMPDIR", tymczasowy.path().string()}, {"TMP", tymczasowy.path().string()}};
  const std::vector<std::string> kroki = {"wypakowana", "kopia",      "znacznik",   "odlozona",
                                          "towarzysze", "przywrocona", "informacja"};
  for (const bool z_kopia : {true, false}) {
    for (const auto& krok : kroki) {
      // The hook would not fire for these two, so the child would end with 3 and fail the round.
      // That leaves seven rounds with a backup and five without.
      if (!z_kopia && (krok == "wypakowana" || krok == "przywrocona")) continue;  // no archive: no such step
      SCOPED_TRACE(krok + (z_kopia ? " (with a backup)" : " (without a backup)"));
      fs::remove_all(folder);
      fs::create_directories(kopie);
      baza(d, "zepsuta");
      zepsuj_strony(d);
      write_file(z(d, "-wal"), "dziennik uszkodzonej");
      const std::string zepsuta = read_file(d);
      if (z_kopia) kopia("tampilon-1.zip", {{"tampilon.sqlite", zdrowa("kopia")}}, 1h);

      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Set after the fork, so it exists only in the child's memory. The repair that the parent
        // runs below goes through without interruption.
        naprawa::testing::set_krok([&](std::string_view k, const fs::path&) {
          // _exit runs no destructors, so the repair gets no chance to tidy up and the child does
          // not delete the temporary folders the parent still uses.
          if (k == krok) ::_exit(0);
        });
        naprawa::sprawdz_i_napraw(d, kopie);
        ::_exit(3);  // the step was never reached
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Status 0 comes from the hook alone. A 3 means that the repair ended without passing the
      // step, and a signal or another code that it broke down.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

      // This is the next start. It must return a notice whichever step the child reached, so even
      // a repair stopped late still counts as unfinished.
      const auto info = naprawa::sprawdz_i_napraw(d, kopie);
      ASSERT_TRUE(info);
      EXPECT_EQ(read_file(sciezka(info->uszkodzona)), zepsuta);
      EXPECT_EQ(read_file(z(sciezka(info->uszkodzona), "-wal")), "dziennik uszkodzonej");
      EXPECT_EQ(naprawa::odczytaj(d), info->json());
      if (z_kopia) {
        EXPECT_EQ(info->przywrocono, "tampilon-1.zip");
        EXPECT_EQ(zrodlo(d), "kopia");
      } else {
        EXPECT_EQ(info->przywrocono, "");
        EXPECT_FALSE(fs::exists(d));
      }
      for (const auto& p : pliki(folder))
        EXPECT_TRUE(p == "backups" || p.starts_with("tampilon.sqlite.uszkodzona-") || p == "tampilon.sqlite" ||
                    p == "tampilon.sqlite.naprawa.json")
            << p;
      // Finished: a further start finds a healthy database, or none, and does nothing.
      EXPECT_EQ(naprawa::sprawdz_i_napraw(d, kopie), std::nullopt);
    }
  }
}
#endif

#ifndef _WIN32  // a tmpfs in a mount namespace of a child process
// A healthy backup that the disk cannot take now (full, read-only) is never given up: the
// repair fails with the advice, every file stays as it was, and the next start with room
// restores it. Skipped where no file system can be mounted.
TEST_F(Naprawa, ARestoreTheDiskCannotTakeNowChangesNothingAndTheNextStartWithRoomRepairs) {
  // `flagi` and `opcje` are what the small disk is remounted with before the repair. `rada` is the
  // start of the expected advice, up to the bracket before the folder's name.
  struct Przypadek {
    const char* opis;
    unsigned long flagi;
    const char* opcje;
    std::string rada;
  };
  const std::vector<Przypadek> przypadki{
      {"full", 0, "size=1m", "Na dysku zabrakło miejsca ("},
      {"read-only", MS_RDONLY, "size=16m", "Program nie ma uprawnień do zapisu w tym miejscu ("},
  };
  // 3 MB of zeros: a small archive that needs more than the small disk once extracted.
  const fs::path duza = tmp / "duza.sqlite";
  baza(duza, "duza");
  {
    store::Connection c(duza);
    c.exec("INSERT INTO wypelnienie VALUES (zeroblob(3000000))");
    c.commit();
  }
  kopia("tampilon-1.zip", {{"tampilon.sqlite", read_file(duza)}}, 1h);
  const fs::path zip = kopie / "tampilon-1.zip";
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.opis);
    const fs::path punkt = tmp / (std::string("dysk-") + p.opis);
    const fs::path raport = tmp / (std::string("raport-") + p.opis);
    // The body returns 0 when it ran to its end, and 78 or 79 when a remount failed. What the
    // repair did goes into a report kept outside the small disk, and the parent checks that text
    // afterwards.
    const auto status = kalmero_test::na_malym_dysku(punkt, "size=16m,mode=0700", [&] {
      std::ofstream out(raport);
      const fs::path dane = punkt / "dane", baza_d = dane / "tampilon.sqlite";
      fs::create_directories(dane / "backups");
      // The files are put in place while the disk is still writable and has 16 MB. Afterwards the
      // read-only case could not take them, and the full case has just 1 MB.
      fs::copy_file(zip, dane / "backups" / zip.filename());
      write_file(baza_d, "zepsuta");
      if (!kalmero_test::przemontuj(punkt, p.flagi, p.opcje)) return 78;
      try {
        // An exception is expected here. If none comes, the report has no "rada:" line and the
        // search for it fails.
        naprawa::sprawdz_i_napraw(baza_d, dane / "backups");
        out << "bez bledu\n";
      } catch (const std::exception& e) {
        out << "rada: " << kalmero_core::errors::rada_dla_systemu_plikow(e) << "\n";
      }
      out << "pliki:";
      for (const auto& n : pliki(dane)) out << " " << n;
      out << "\nbaza: " << read_file(baza_d) << "\n";
      // Gives the disk its room and its write access back, so that the second call stands for a
      // later start under better conditions.
      if (!kalmero_test::przemontuj(punkt, 0, "size=16m")) return 79;
      const auto info = naprawa::sprawdz_i_napraw(baza_d, dane / "backups");
      out << "potem: " << (info ? info->przywrocono + " " + zrodlo(baza_d) : "nic") << "\n";
      out << "pliki potem:";
      for (const auto& n : pliki(dane)) out << " " << n;
      out << "\n";
      return 0;
    });
    if (!status) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_EQ(*status, 0);
    const std::string r = read_file(raport);
    EXPECT_NE(r.find("rada: " + p.rada + (punkt / "dane").string() + ")"), std::string::npos) << r;
    // The line break right after "tampilon.sqlite" matters: it proves that the list ends there,
    // with no copy, record or notice left behind.
    EXPECT_NE(r.find("pliki: backups tampilon.sqlite\nbaza: zepsuta\n"), std::string::npos) << r;
    EXPECT_NE(r.find("potem: tampilon-1.zip duza\n"), std::string::npos) << r;
    // Relies on the sorted listing, in which ".naprawa.json" comes before ".uszkodzona-".
    EXPECT_NE(r.find(" tampilon.sqlite tampilon.sqlite.naprawa.json tampilon.sqlite.uszkodzona-"), std::string::npos)
        << r;
  }
}

// What restores of earlier versions left in the system's temporary folder goes at the next
// start; a folder in use a moment ago (a sibling tool's repair) stays.
TEST_F(Naprawa, CopiesLeftInTheTemporaryFolderByEarlierVersionsAreRemoved) {
  kalmero_test::TempDir tymczasowy;
  kalmero_test::EnvGuard env{{"TMPDIR", tymczasowy.path().string()}};
  // A folder has to be both old and named with the right prefix to be removed. The fresh one fails
  // on age and "inna-stara" on its name, so both stay.
  for (const char* n : {"kalmero-naprawa-stara", "kalmero-naprawa-swieza", "inna-stara"}) {
    write_file(tymczasowy / n / "kopia.sqlite", "dane klientów");
    // The time is set after the file inside is written, because adding an entry to a folder renews
    // the folder's own time.
    if (!std::string(n).ends_with("swieza")) fs::last_write_time(tymczasowy / n, fs::file_time_type::clock::now() - 2h);
  }
  baza(d, "zdrowa");
  // The clearing happens although the database is healthy and nothing is repaired.
  EXPECT_EQ(naprawa::sprawdz_i_napraw(d, kopie), std::nullopt);
  EXPECT_EQ(pliki(tymczasowy.path()), (std::vector<std::string>{"inna-stara", "kalmero-naprawa-swieza"}));
}

// Killed at random moments while a large backup is extracted and checked: the next start
// finishes the repair and no copy of the data is left anywhere.
TEST_F(Naprawa, KillsWhileABackupIsExtractedLeaveNoCopyAfterTheNextStart) {
  const fs::path duza = tmp / "duza.sqlite";
  baza(duza, "duza");
  {
    store::Connection c(duza);
    // 24 rows of a million random bytes, about 24 MB that hardly compress, so that extracting and
    // checking take long enough for a kill to land in the middle.
    c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 24) "
           "INSERT INTO wypelnienie SELECT randomblob(1000000) FROM n");
    c.commit();
  }
  kopia("tampilon-1.zip", {{"tampilon.sqlite", read_file(duza)}}, 1h);
  const fs::path roboczy = folder / ".naprawa-robocza";
  std::mt19937 los(std::random_device{}());
  // `z_kopia` counts the kills that left the work folder behind. It is printed and not asserted,
  // since it depends on the speed of the machine.
  int z_kopia = 0, proby = 12;
  for (int i = 0; i < proby; ++i) {
    write_file(d, "zepsuta");
    // Clears the set-aside files and the notice of the round before. The dot at the end of the
    // prefix spares the database itself.
    for (const auto& n : pliki(folder))
      if (n.starts_with("tampilon.sqlite.")) fs::remove_all(folder / n);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      naprawa::sprawdz_i_napraw(d, kopie);
      ::_exit(0);
    }
    // Between 0 and 0.4 seconds, so a kill may also come before the repair starts or after it is
    // done. Both are valid rounds.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400'000)(los)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    z_kopia += fs::exists(roboczy);

    // The result is not checked: when the child had finished in time, the database is already
    // healthy and this call returns nullopt.
    naprawa::sprawdz_i_napraw(d, kopie);
    EXPECT_EQ(zrodlo(d), "duza");
    EXPECT_FALSE(fs::exists(roboczy));
    // (A durable write of the record or the notice cut off leaves its small work file.)
    for (const auto& n : pliki(folder))
      EXPECT_TRUE(n == "backups" || n.starts_with("tampilon.sqlite.uszkodzona-") || n == "tampilon.sqlite" ||
                  n == "tampilon.sqlite.naprawa.json" || (n.starts_with(".zapis-") && fs::file_size(folder / n) < 1024))
          << n;
  }
  std::cout << "kills: " << proby << ", with a copy being extracted or checked: " << z_kopia << std::endl;
}
#endif

TEST_F(Naprawa, HealthTestOpensThePathItIsGivenWhateverCharactersItHolds) {
  // Unescaped, "?mode=rwc" in a folder name would open (and create) another file; where "?"
  // cannot stand in a name (Windows), "#" would end the file's name there.
  const fs::path dziwny = tmp / (WINDOWS ? u8"a#mode=rwc&cache=shared%41 ł" : u8"a?mode=rwc&cache=shared#b%41 ł");
  fs::create_directories(dziwny);
  baza(dziwny / "zdrowa.sqlite", "x");
  baza(dziwny / "bez.sqlite", "x", false);
  // By default a healthy database must also have the settings table, which is why the sound
  // "bez.sqlite" fails the next check. The empty second argument drops that demand and leaves the
  // structure alone to be judged.
  EXPECT_TRUE(naprawa::_baza_zdrowa(dziwny / "zdrowa.sqlite"));
  EXPECT_FALSE(naprawa::_baza_zdrowa(dziwny / "bez.sqlite"));
  EXPECT_TRUE(naprawa::_baza_zdrowa(dziwny / "bez.sqlite", {}));
  EXPECT_FALSE(naprawa::_baza_zdrowa(dziwny / "brak.sqlite", {}));
  EXPECT_FALSE(fs::exists(tmp / "a")) << "nothing opened beside it";
  EXPECT_FALSE(fs::exists(dziwny / "brak.sqlite")) << "read-only: nothing created";
}

#ifndef _WIN32  // the other process is a POSIX shell
TEST_F(Naprawa, ADatabaseLockedByAnotherProcessBeyondTheTimeoutIsLeftAlone) {
  baza(d, "zablokowana");
  const std::string przed = read_file(d);
  const fs::path znak = tmp / "zablokowana";
  // The sqlite3 program takes an exclusive lock, says so, and keeps it for 14 seconds.
  kalmero_test::Child blokada({"/bin/sh", "-c",
                               "printf 'BEGIN EXCLUSIVE;\\n.shell touch \"%s\"\\n.shell sleep "
                               "14\\n' \"$ZNAK\" | sqlite3 \"$BAZA\"",
                               "sh"},
                              {{"ZNAK", znak.string()}, {"BAZA", d.string()}});
  // The marker appears once the lock is held, so the check cannot run too early. If the sqlite3
  // program does not start, the test stops here and shows its error output.
  ASSERT_TRUE(kalmero_test::eventually([&] { return fs::exists(znak); }, 10s)) << blokada.err();

  EXPECT_EQ(naprawa::sprawdz_i_napraw(d, kopie), std::nullopt);
  // Without this a nullopt could simply mean that the lock had ended and the healthy database was
  // read. It also requires the check to give up in less than the 14 seconds.
  EXPECT_TRUE(blokada.running()) << "the lock was still held when the check gave up";
  EXPECT_EQ(read_file(d), przed);
  EXPECT_EQ(pliki(folder), (std::vector<std::string>{"backups", "tampilon.sqlite"}));
}
#endif

TEST(NaprawaWInit, WithoutBackupsInitCreatesAFreshDatabaseAfterSettingTheDamagedOneAside) {
  kalmero_test::IsolatedProfile profile;
  // Has to come before the calls that follow, as the paths of the store depend on the configured
  // product and root.
  kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
  store::ensure_dirs();
  write_file(store::db_path(), "zepsuta");
  store::init();
  const auto info = naprawa::odczytaj(store::db_path());
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["przywrocono"], "");
  EXPECT_EQ(read_file(sciezka((*info)["uszkodzona"].get<std::string>())), "zepsuta");
  // A setting written and read back shows that init() went on after the repair to create a usable
  // database, since no backup could supply one.
  store::set_setting("po", "naprawie");
  EXPECT_EQ(store::get_setting("po"), Json("naprawie"));
}

}  // namespace
