// The tool's data survives, with the real program: it backs its database up, the database is
// damaged while it is stopped, and the next start restores the backup and tells the user.
#include <gtest/gtest.h>

#include <csignal>

#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/web.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
using kalmero_core::Json;
using kalmero_test::Child;
using Env = std::map<std::string, std::optional<std::string>>;
using namespace std::chrono_literals;

std::vector<fs::path> archiwa(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".zip") out.push_back(e.path());
  return out;
}

Json get_json(int port, const std::string& path, const std::string& method = "GET") {
  auto r = kalmero_test::http(method, port, path);
  if (!r || r->status != 200) return nullptr;
  return Json::parse(r->body, nullptr, false);
}

// The page as a headless browser shows it once its scripts have run.
std::string strona(int port) {
  kalmero_test::TempDir profil;
  Child chrome({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profil.path().string(), "--virtual-time-budget=5000", "--dump-dom",
                "http://127.0.0.1:" + std::to_string(port) + "/"});
  chrome.wait(60s);
  return chrome.out();
}

TEST(DaneProces, ADamagedDatabaseIsRestoredFromTheProgramsOwnBackupAtTheNextStart) {
  kalmero_test::IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
  store::init();
  store::set_setting("settings", {{"nazwa_firmy", "Drukarnia „Łódź”"}});

  const int port = kalmero_test::free_port();
  const Env env{{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"},
                {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, browser.env()};
  {
    Child pierwsze(kalmero_test::tampilon_argv(), env);
    ASSERT_TRUE(kalmero_test::eventually([&] { return archiwa(store::backup_dir()).size() == 1; }, 30s))
        << pierwsze.err();
    ASSERT_TRUE(kalmero_test::eventually([&] { return get_json(port, "/api/health") != nullptr; }));
    pierwsze.signal(SIGTERM);
    ASSERT_EQ(pierwsze.wait(30s), 0) << pierwsze.err();
  }
  const fs::path kopia = archiwa(store::backup_dir()).front();
  kalmero_test::write_file(store::db_path(), "to już nie jest baza danych");

  Child drugie(kalmero_test::tampilon_argv(), env);
  ASSERT_TRUE(kalmero_test::eventually([&] { return get_json(port, "/api/health") != nullptr; }, 30s))
      << drugie.err();

  const Json info = get_json(port, "/api/naprawa-bazy");
  ASSERT_TRUE(info.is_object()) << info;
  EXPECT_EQ(info.value("przywrocono", ""), kopia.filename().string());
  const fs::path odlozona = info.value("uszkodzona", "");
  EXPECT_EQ(odlozona.parent_path(), store::data_dir());
  EXPECT_EQ(kalmero_test::read_file(odlozona), "to już nie jest baza danych");
  EXPECT_EQ(get_json(port, "/api/ustawienia").value("nazwa_firmy", ""), "Drukarnia „Łódź”");

  const std::string dom = strona(port);
  EXPECT_NE(dom.find("Naprawa bazy danych"), std::string::npos) << dom;
  EXPECT_NE(dom.find("„" + odlozona.filename().string() + "”"), std::string::npos) << dom;
  EXPECT_NE(dom.find("„" + kopia.filename().string() + "”"), std::string::npos) << dom;

  EXPECT_EQ(get_json(port, "/api/naprawa-bazy/przeczytane", "POST"), (Json{{"ok", true}}));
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
  const std::vector<fs::path> resztki = {store::data_dir() / ".zapis-0123456789ab",
                                         store::output_dir() / ".zapis-a1b2c3d4e5f6",
                                         profile.support() / ".zapis-ffffffffffff"};
  const std::vector<fs::path> obce = {store::data_dir() / ".zapis-notatka", store::output_dir() / ".zapis-0123456789abc",
                                      store::output_dir() / "zapis-0123456789ab"};
  for (const auto& p : resztki) {
    kalmero_test::write_file(p, "pół klucza");
    fs::last_write_time(p, fs::file_time_type::clock::now() - 1h);
  }
  for (const auto& p : obce) kalmero_test::write_file(p, "plik użytkownika");

  const int port = kalmero_test::free_port();
  Child program(kalmero_test::tampilon_argv(), {{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"},
                                                {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                                {"BROWSER", "true"}});
  ASSERT_TRUE(kalmero_test::eventually([&] { return get_json(port, "/api/health") != nullptr; }, 30s)) << program.err();
  for (const auto& p : resztki) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : obce) EXPECT_EQ(kalmero_test::read_file(p), "plik użytkownika") << p;
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << program.err();
}

}  // namespace
