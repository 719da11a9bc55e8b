// How the real program ends: interrupts (SIGINT, SIGTERM, the terminal's SIGHUP, SIGQUIT) at
// every moment of its life, the error dialog among them, launches started
// together on one profile, and the stop route of the browser mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <sqlite3.h>

#include <csignal>
#include <cstring>
#include <random>
#include <thread>

#include "kalmero_core/web.hpp"
#include "okno_ekran.hpp"
#include "support/serwer.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using kalmero_core::Json;
using kalmero_test::Child;
using kalmero_test::IsolatedProfile;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

Env browser_mode(const kalmero_test::BrowserRecorder& browser, int port) {
  return {{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"}, {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}, browser.env()};
}

bool answers(int port) {
  auto r = kalmero_test::http("GET", port, "/api/health");
  return r && r->status == 200;
}

// Files a backup or the database leaves while it writes: dot-files, ".tmp" and journals.
std::vector<std::string> work_files(const fs::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with(".") || n.find(".tmp") != std::string::npos || n.ends_with("-journal")) out.push_back(n);
  }
  return out;
}

// The start lock of the profile, held by the test itself.
class HeldStartLock {
 public:
  explicit HeldStartLock(const fs::path& support) {
    fs::create_directories(support);
    fd_ = ::open((support / "uruchamianie.blokada").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ok_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldStartLock() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace

TEST(Ending, EveryInterruptEndsInOrder) {
  enum class Moment {
    waiting_for_the_start_lock,
    in_the_port_probe,
    at_the_first_health_answer,
    in_the_fallback,
    twice_in_a_row,
    in_the_error_dialog
  };
  struct Case {
    int sig;
    Moment moment;
    const char* name;
  };
  const std::vector<Case> cases = {
      {SIGINT, Moment::waiting_for_the_start_lock, "SIGINT before the server runs"},
      {SIGTERM, Moment::waiting_for_the_start_lock, "SIGTERM before the server runs"},
      {SIGHUP, Moment::waiting_for_the_start_lock, "SIGHUP before the server runs"},
      {SIGINT, Moment::in_the_port_probe, "SIGINT while the port is probed"},
      {SIGINT, Moment::at_the_first_health_answer, "SIGINT at the first health answer"},
      {SIGTERM, Moment::at_the_first_health_answer, "SIGTERM at the first health answer"},
      {SIGINT, Moment::in_the_fallback, "SIGINT in the fallback"},
      {SIGTERM, Moment::in_the_fallback, "SIGTERM in the fallback"},
      {SIGHUP, Moment::in_the_fallback, "SIGHUP in the fallback"},
      {SIGQUIT, Moment::in_the_fallback, "SIGQUIT in the fallback"},
      {SIGINT, Moment::twice_in_a_row, "SIGINT twice at the first health answer"},
      {SIGTERM, Moment::twice_in_a_row, "SIGTERM twice at the first health answer"},
      {SIGINT, Moment::in_the_error_dialog, "SIGINT in the error dialog"},
      {SIGTERM, Moment::in_the_error_dialog, "SIGTERM in the error dialog"},
      {SIGHUP, Moment::in_the_error_dialog, "SIGHUP in the error dialog"},
  };
  std::unique_ptr<okno_test::Ekran> screen;  // for the error dialog only
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedProfile profile;  // a fresh profile: the start-up backup runs in every launch
    kalmero_test::BrowserRecorder browser;
    const int port = kalmero_test::free_port();
    std::optional<HeldStartLock> lock;
    if (c.moment == Moment::waiting_for_the_start_lock) {
      lock.emplace(profile.support());
      ASSERT_TRUE(lock->ok());
    }
    // A port that answers nothing: the probes wait their time, and a start there fails.
    std::optional<kalmero_test::ZajetyPort> held;
    if (c.moment == Moment::in_the_port_probe || c.moment == Moment::in_the_error_dialog) {
      held.emplace(port);
      ASSERT_TRUE(held->ok());
    }
    Env env = browser_mode(browser, port);
    if (c.moment == Moment::in_the_error_dialog) {
      if (!screen) screen = std::make_unique<okno_test::Ekran>();
      env["DISPLAY"] = std::getenv("DISPLAY");
    }
    Child launch(kalmero_test::tampilon_argv(), env);
    switch (c.moment) {
      case Moment::waiting_for_the_start_lock:
      case Moment::in_the_port_probe:
        // The data folder is prepared before the lock is asked for; the probes take 2.3 s.
        ASSERT_TRUE(kalmero_test::eventually([&] { return fs::is_directory(profile.data()); }));
        if (c.moment == Moment::in_the_port_probe) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        launch.signal(c.sig);
        break;
      case Moment::at_the_first_health_answer:
      case Moment::twice_in_a_row:
        while (!answers(port) && launch.running()) {
        }
        launch.signal(c.sig);
        if (c.moment == Moment::twice_in_a_row) launch.signal(c.sig);
        break;
      case Moment::in_the_fallback:
        ASSERT_TRUE(kalmero_test::eventually([&] { return browser.opened().size() == 1; })) << launch.err();
        launch.signal(c.sig);
        break;
      case Moment::in_the_error_dialog:
        ASSERT_EQ(okno_test::czekaj_na_okna("Tampilon").size(), 1u) << launch.err();
        launch.signal(c.sig);
        break;
    }
    // A failed start keeps its status once its dialog is closed.
    EXPECT_EQ(launch.wait(std::chrono::seconds(30)), c.moment == Moment::in_the_error_dialog ? 1 : 0) << launch.err();
    if (!held) {
      EXPECT_FALSE(answers(port));
    }
    EXPECT_EQ(work_files(profile.data()), std::vector<std::string>{});
    if (c.moment == Moment::waiting_for_the_start_lock || c.moment == Moment::in_the_port_probe) {
      EXPECT_FALSE(fs::exists(profile.data() / "tampilon.sqlite")) << "the application was loaded";
      EXPECT_TRUE(browser.opened().empty());
    }
    if (c.moment == Moment::in_the_error_dialog) {
      EXPECT_TRUE(okno_test::okna("Tampilon").empty());
    }
  }
}

// Of five launches started together on one profile exactly one loads the application. Only a
// launch with a server of its own runs the fallback, whose first act on this system is the
// line "Tampilon działa: …" on standard error, and a launch whose own server failed writes
// "Start serwera nie powiódł się" into the log; the others find the instance, open the
// browser on it and end with 0.
TEST(Ending, OfFiveLaunchesStartedTogetherExactlyOneLoadsTheApplication) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  const int port = kalmero_test::free_port();
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Child>> launches;
    for (int i = 0; i < 5; ++i)
      launches.push_back(std::make_unique<Child>(kalmero_test::tampilon_argv(), browser_mode(browser, port)));
    ASSERT_TRUE(kalmero_test::eventually([&] { return browser.opened().size() == 5u * round; }, std::chrono::seconds(60)));
    int loaded = 0;
    Child* instance = nullptr;
    for (auto& l : launches) {
      if (l->err().find("Tampilon działa: " + address) == std::string::npos) {
        EXPECT_EQ(l->wait(std::chrono::seconds(30)), 0) << l->err();
        continue;
      }
      ++loaded;
      instance = l.get();
    }
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(kalmero_test::read_file(profile.log()).find("Start serwera nie powiódł się"), std::string::npos);
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(instance->running());
    instance->signal(SIGTERM);
    EXPECT_EQ(instance->wait(std::chrono::seconds(30)), 0) << instance->err();
  }
  EXPECT_EQ(browser.opened(), std::vector<std::string>(50, address));
}

TEST(Ending, TheStopRouteEndsTheBrowserModeForThisComputerOnly) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  const int port = kalmero_test::free_port();
  // Listening on every interface, so that another address can ask too.
  Env env = browser_mode(browser, port);
  env["TAMPILON_HOST"] = "0.0.0.0";
  Child launch(kalmero_test::tampilon_argv(), env);
  ASSERT_TRUE(kalmero_test::eventually([&] { return browser.opened().size() == 1; })) << launch.err();

  auto foreign = kalmero_test::http_from("127.0.0.2", port, "POST", "/api/zakoncz", "127.0.0.2");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(Json::parse(foreign->body), Json({{"ok", false}, {"detail", "Tę czynność można wykonać tylko na komputerze, na którym program działa."}}));
  // A cross-site form post is refused by the guard in front of every route.
  auto cross = kalmero_test::http("POST", port, "/api/zakoncz", "", {{"Origin", "http://example.com"}});
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
  EXPECT_NE(kalmero_test::http("GET", port, "/api/zakoncz")->status, 200);
  EXPECT_TRUE(launch.running());

  auto ok = kalmero_test::http("POST", port, "/api/zakoncz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body), Json({{"ok", true}}));
  EXPECT_EQ(launch.wait(std::chrono::seconds(30)), 0) << launch.err();
  EXPECT_FALSE(answers(port));
  EXPECT_EQ(work_files(profile.data()), std::vector<std::string>{});
}

// A backup still being written when the program is asked to end is stopped and awaited: its
// work files are gone before the process ends, and no failure is logged for it.
TEST(Ending, ABackupBeingWrittenAtTheEndIsStoppedAndLeavesNoWorkFile) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  // A database large enough that its start-up backup takes a while: 64 MiB of random bytes.
  fs::create_directories(profile.data());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((profile.data() / "tampilon.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE balast(b BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);
  std::mt19937_64 random(7);
  std::string blob(1 << 20, '\0');
  for (int i = 0; i < 64; ++i) {
    for (size_t j = 0; j + 8 <= blob.size(); j += 8) {
      const auto v = random();
      std::memcpy(blob.data() + j, &v, 8);
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO balast VALUES (?)", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);

  const int port = kalmero_test::free_port();
  Child launch(kalmero_test::tampilon_argv(), browser_mode(browser, port));
  ASSERT_TRUE(kalmero_test::eventually([&] { return !work_files(profile.data() / "backups").empty(); },
                                       std::chrono::seconds(60)))
      << launch.err();
  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(std::chrono::seconds(30)), 0) << launch.err();
  EXPECT_EQ(work_files(profile.data()), std::vector<std::string>{});
  EXPECT_EQ(kalmero_test::read_file(profile.log()).find("Kopia zapasowa bazy nie powiodła się"), std::string::npos);
}
