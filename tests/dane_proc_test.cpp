// The tool's data survives, with the real program: it backs its database up, the database is
// damaged while it is stopped, and the next start restores the backup and tells the user.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>

#include "kalmero_core/naprawa_bazy.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/store/koniec.hpp"
#include "kalmero_core/web.hpp"
#include "narzedzia/tampilon/app/kopie.hpp"
#include "support/serwer.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
using kalmero_core::Json;
using kalmero_test::Child;
using Env = std::map<std::string, std::optional<std::string>>;
using namespace std::chrono_literals;

// Gathers the .zip files lying directly in the folder. A folder that cannot be opened, such as one
// not made yet, gives an empty list through `ec` instead of an exception, so the tests can poll it
// while the program is still starting.
std::vector<fs::path> archiwa(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".zip") out.push_back(e.path());
  return out;
}

// Gives null both when nothing answers and when the status is not 200, so comparing with nullptr
// serves as the "is it up yet" check. Calling `.value()` on that null throws, so where a test
// chains the two, a failed request stops it there.
Json get_json(int port, const std::string& path, const std::string& method = "GET") {
  auto r = kalmero_test::http(method, port, path);
  if (!r || r->status != 200) return nullptr;
  return Json::parse(r->body, nullptr, false);
}

// The page as a headless browser shows it once its scripts have run.
std::string strona(int port) {
  // Declared before the browser, so it is destroyed after it: the folder named in --user-data-dir
  // outlives the process object that uses it.
  kalmero_test::TempDir profil;
  // The virtual time budget lets the page's scripts, timers and requests run before --dump-dom
  // prints the document. Without it the text that scripts add could be missing from the output.
  Child chrome({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profil.path().string(), "--virtual-time-budget=5000", "--dump-dom",
                "http://127.0.0.1:" + std::to_string(port) + "/"});
  // The outcome of the wait is not looked at; a browser that failed shows as text missing from the
  // returned page.
  chrome.wait(60s);
  return chrome.out();
}

TEST(DaneProces, ADamagedDatabaseIsRestoredFromTheProgramsOwnBackupAtTheNextStart) {
  kalmero_test::IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  // The test process is set up as the same product on the same root, because the checks below use
  // store:: paths to find the files that the started program writes.
  kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
  store::init();
  // Saved before the first start, so the backup made by that run contains it. Once the database is
  // overwritten, the backup is the one place it can come back from.
  store::set_setting("settings", {{"nazwa_firmy", "Drukarnia „Łódź”"}});

  const int port = kalmero_test::free_port();
  const Env env{{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"},
                {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, browser.env()};
  {
    Child pierwsze(kalmero_test::tampilon_argv(), env);
    // Waits for exactly one archive, which is what lets `front()` below stand for the backup. The
    // server's answer is awaited separately, as the archive alone does not show that it is up.
    ASSERT_TRUE(kalmero_test::eventually([&] { return archiwa(store::backup_dir()).size() == 1; }, 30s))
        << pierwsze.err();
    ASSERT_TRUE(kalmero_test::eventually([&] { return get_json(port, "/api/health") != nullptr; }));
    // The program has to be gone before its database is overwritten; otherwise it could still
    // write to the file. Status 0 also shows that the stop was an orderly one.
    pierwsze.signal(SIGTERM);
    ASSERT_EQ(pierwsze.wait(30s), 0) << pierwsze.err();
  }
  // The name is noted before the second start, so a further archive made by that run cannot be
  // mistaken for this one.
  const fs::path kopia = archiwa(store::backup_dir()).front();
  // Replaces the whole file, so nothing of the setting is left in it. The same text later
  // identifies the file that was put aside.
  kalmero_test::write_file(store::db_path(), "to już nie jest baza danych");

  Child drugie(kalmero_test::tampilon_argv(), env);
  ASSERT_TRUE(kalmero_test::eventually([&] { return get_json(port, "/api/health") != nullptr; }, 30s))
      << drugie.err();

  const Json info = get_json(port, "/api/naprawa-bazy");
  ASSERT_TRUE(info.is_object()) << info;
  EXPECT_EQ(info.value("przywrocono", ""), kopia.filename().string());
  // `uszkodzona` is a full path: the damaged file must still exist, in the data folder and with
  // its content unchanged, not be deleted by the repair.
  const fs::path odlozona = info.value("uszkodzona", "");
  EXPECT_EQ(odlozona.parent_path(), store::data_dir());
  EXPECT_EQ(kalmero_test::read_file(odlozona), "to już nie jest baza danych");
  EXPECT_EQ(get_json(port, "/api/ustawienia").value("nazwa_firmy", ""), "Drukarnia „Łódź”");

  // The page has to be read before the POST below, which marks the notice as read and takes it
  // away.
  const std::string dom = strona(port);
  EXPECT_NE(dom.find("Naprawa bazy danych"), std::string::npos) << dom;
  EXPECT_NE(dom.find("„" + odlozona.filename().string() + "”"), std::string::npos) << dom;
  EXPECT_NE(dom.find("„" + kopia.filename().string() + "”"), std::string::npos) << dom;

  EXPECT_EQ(get_json(port, "/api/naprawa-bazy/przeczytane", "POST"), (Json{{"ok", true}}));
  // After the notice is read the route still answers 200, now with an empty object; a null here
  // would mean that the request itself failed.
  EXPECT_EQ(get_json(port, "/api/naprawa-bazy"), Json::object());

  drugie.signal(SIGTERM);
  EXPECT_EQ(drugie.wait(30s), 0) << drugie.err();
}

// A power cut between the write of a durable file and its rename leaves the work file: the
// next start removes those of the data folder, the results and the support folder, and
// nothing else that only looks alike.
TEST(DaneProces, WorkFilesADurableWriteLeftAreRemovedAtTheNextStart) {
  kalmero_test::IsolatedProfile profile;
  kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
  store::init();
  // One work file in each of the three folders, each named ".zapis-" and exactly twelve
  // hexadecimal digits.
  const std::vector<fs::path> resztki = {store::data_dir() / ".zapis-0123456789ab",
                                         store::output_dir() / ".zapis-a1b2c3d4e5f6",
                                         profile.support() / ".zapis-ffffffffffff"};
  // Near misses, each off in one way: letters that are not hexadecimal, thirteen digits instead of
  // twelve, and no leading dot.
  const std::vector<fs::path> obce = {store::data_dir() / ".zapis-notatka", store::output_dir() / ".zapis-0123456789abc",
                                      store::output_dir() / "zapis-0123456789ab"};
  for (const auto& p : resztki) {
    kalmero_test::write_file(p, "pół klucza");
    // Makes the file an hour old, so it stands for what an earlier run left and not for a write
    // still going on.
    fs::last_write_time(p, fs::file_time_type::clock::now() - 1h);
  }
  for (const auto& p : obce) kalmero_test::write_file(p, "plik użytkownika");

  const int port = kalmero_test::free_port();
  Child program(kalmero_test::tampilon_argv(), {{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"},
                                                {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                                {"BROWSER", "true"}});
  // The checks below do not poll, so the removal has to be finished by the time the server first
  // answers.
  ASSERT_TRUE(kalmero_test::eventually([&] { return get_json(port, "/api/health") != nullptr; }, 30s)) << program.err();
  for (const auto& p : resztki) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : obce) EXPECT_EQ(kalmero_test::read_file(p), "plik użytkownika") << p;
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << program.err();
}

// A healthy backup the data disk cannot take (a small tmpfs in a mount namespace): the start
// ends with 1 and the disk-full advice in the dialog and, in Polish, in the log; the damaged
// database stays; the next start with room restores the backup. Skipped where no file system
// can be mounted.
TEST(DaneProces, AStartWhoseBackupTheDiskCannotTakeEndsWithTheAdviceAndTheNextOneRepairs) {
  kalmero_test::IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  const fs::path punkt = profile.root() / "dysk";
  const fs::path raport = profile.root() / "raport";
  const int port = kalmero_test::free_port();
  // The callback's return value comes back as `status`: 78 and 79 tell which remount failed, 0
  // that all steps ran. Its findings go into `raport`, which lies outside the mount point and so
  // can be read afterwards.
  const auto status = kalmero_test::na_malym_dysku(punkt, "size=32m,mode=0700", [&] {
    std::ofstream out(raport);
    const Env env{{"TAMPILON_DATA", (punkt / "dane").string()}, {"TAMPILON_PORT", std::to_string(port)},
                  {"TAMPILON_NO_WINDOW", "1"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                  browser.env()};
    ::setenv("TAMPILON_DATA", (punkt / "dane").c_str(), 1);
    // TAMPILON_DATA is set before this, so the store opened here and the programs started below
    // share one data folder on the small disk.
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
    store::init();
    store::set_setting("settings", {{"nazwa_firmy", "Drukarnia"}});
    // The size matters: 3,000,000 bytes do not fit on the disk once it is cut to 1 MiB (1,048,576
    // bytes), while the archive of one repeated digit does. So the backup is readable but cannot
    // be unpacked.
    store::set_setting("duzy", std::string(3'000'000, '0'));  // 3 MB that pack small
    tampilon::zrob_kopie_zapasowa();
    store::zamknij_baze();
    // The side files go too, or a leftover journal could be applied to the file written next.
    // Removing the large database also frees the room that the shrinking needs, as tmpfs refuses a
    // size below what is in use.
    for (const char* suf : {"", "-wal", "-shm"}) fs::remove(fs::path(store::db_path()) += suf);
    kalmero_test::write_file(store::db_path(), "to już nie jest baza danych");
    if (!kalmero_test::przemontuj(punkt, 0, "size=1m")) return 78;
    {
      // No signal is sent: this start has to end by itself. If it does not within 60 s, the report
      // says "status: -1" and the check for 1 fails.
      Child pierwsze(kalmero_test::tampilon_argv(), env);
      out << "status: " << pierwsze.wait(60s).value_or(-1) << "\n" << pierwsze.err() << "\nbaza: "
          << kalmero_test::read_file(store::db_path()) << "\n";
    }
    // Growing the tmpfs keeps its files, so the second start meets the same archive and the same
    // damaged database, now with room to unpack.
    if (!kalmero_test::przemontuj(punkt, 0, "size=32m")) return 79;
    Child drugie(kalmero_test::tampilon_argv(), env);
    kalmero_test::eventually([&] { return get_json(port, "/api/health") != nullptr; }, 30s);
    out << "naprawa: " << get_json(port, "/api/naprawa-bazy").value("przywrocono", "") << "\n";
    out << "firma: " << get_json(port, "/api/ustawienia").value("nazwa_firmy", "") << "\n";
    drugie.signal(SIGTERM);
    out << "koniec: " << drugie.wait(30s).value_or(-1) << "\n";
    return 0;
  });
  if (!status) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(*status, 0);
  const std::string r = kalmero_test::read_file(raport);
  // The shared beginning of the advice, with the data folder's path in it; it is looked for both
  // in the program's error output and in its log.
  const std::string rada = "Na dysku zabrakło miejsca (" + (punkt / "dane").string() + "). Zwolnij miejsce";
  EXPECT_NE(r.find("status: 1\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Nie udało się uruchomić programu Tampilon.\n\n" + rada), std::string::npos) << r;
  EXPECT_NE(r.find("baza: to już nie jest baza danych\n"), std::string::npos) << r;
  EXPECT_NE(r.find("naprawa: tampilon-"), std::string::npos) << r;
  EXPECT_NE(r.find("firma: Drukarnia\n"), std::string::npos) << r;
  EXPECT_NE(r.find("koniec: 0\n"), std::string::npos) << r;
  const std::string log = kalmero_test::read_file(profile.log());
  EXPECT_NE(log.find("Start serwera nie powiódł się (port " + std::to_string(port) + "): " + rada), std::string::npos)
      << log;
}

// Everything the program writes is the account's alone: the support folder, the log, the
// remembered port, the network flag and the repair notice.
TEST(DaneProces, EveryFileTheProgramWritesIsTheAccountsAlone) {
  kalmero_test::IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
  // The product's own port is taken: the program remembers the one it chose.
  kalmero_test::ZajetyPort zajety(kalmero_core::product::TAMPILON.default_port);
  // TAMPILON_PORT is left out on purpose: with a port given, the program would not have to choose
  // one and remember it in port.txt.
  const Env env{{"TAMPILON_NO_WINDOW", "1"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                browser.env()};
  Child program(kalmero_test::tampilon_argv(), env);
  const fs::path port_txt = profile.support() / "port.txt";
  ASSERT_TRUE(kalmero_test::eventually([&] { return fs::exists(port_txt); }, 30s)) << program.err();
  const int port = std::stoi(kalmero_test::read_file(port_txt));
  ASSERT_TRUE(kalmero_test::eventually([&] { return get_json(port, "/api/health") != nullptr; }, 30s));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << program.err();
  // The run above neither opened the network nor repaired a database, so the flag and the notice
  // are written here by calling the library's own functions.
  store::zsynchronizuj_dostep_z_sieci({{"lan_full_access", true}});
  kalmero_core::naprawa_bazy::zapisz_informacje(store::db_path(), {"u", "", "", "k", std::nullopt});

  const auto tylko_konto = fs::perms::owner_read | fs::perms::owner_write;
  const std::vector<std::pair<fs::path, fs::perms>> pliki{
      {profile.support(), fs::perms::owner_all},
      {profile.log(), tylko_konto},
      {port_txt, tylko_konto},
      {store::data_dir() / "lan_enabled", tylko_konto},
      {kalmero_core::naprawa_bazy::_plik_informacji(store::db_path()), tylko_konto},
  };
  // The mode must match exactly, not just include the owner's bits: 0640 on the log would fail
  // against 0600. The mask leaves out the set-id and sticky bits.
  for (const auto& [p, tryb] : pliki) EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, tryb) << p;
}

}  // namespace
