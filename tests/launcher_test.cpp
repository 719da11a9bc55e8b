// The launcher's own services, in process: log, rotation, environment, dialogs, the
// background server and the show-window route.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/testing.hpp"
#include "kalmero_core/desktop_shell/detail.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"
#include "support/serwer.hpp"

namespace kc = kalmero_core;
namespace ds = kalmero_core::desktop_shell;
namespace fs = std::filesystem;
using kc::platform::System;
using kc::Json;
using kalmero_test::IsolatedProfile;
using kalmero_test::TempDir;

namespace {

// A profile in a temp folder and the shell's settings as `main` leaves them for Tampilon.
struct Shell {
  Shell() {
    auto& u = ds::ustawienia();
    u._PRODUCT = &kc::product::TAMPILON;
    u.APP_NAME = "Tampilon";
    u._VERSION = "1.1.0";
    u.PORT = 8767;
    ds::ustaw_katalog_narzedzia(base.path());
    kc::platform::testing::set_system(std::nullopt);
  }
  ~Shell() {
    kc::platform::testing::set_system(std::nullopt);
    kc::platform::testing::set_command_runner({});
    kc::platform::testing::set_message_box({});
    ds::testing::ustaw_pokazywanie({});
    fs::current_path(start_dir);
  }
  // The test application served on `host` and a free port, as the launcher's own Server.
  std::unique_ptr<ds::Server> serve(const std::string& host = "127.0.0.1") {
    ds::ustawienia().APP_MODULE = "test.app";
    ds::ustawienia().HOST = host;
    ds::ustawienia().PORT = kalmero_test::free_port();
    auto server = std::make_unique<ds::Server>();
    EXPECT_TRUE(server->start());
    return server;
  }
  ds::testing::UstawieniaTestu ustawienia_testu;
  fs::path start_dir = fs::current_path();
  IsolatedProfile profile;
  TempDir base;
};

// A hosted application registered under a name of its own, for Server::start.
std::shared_ptr<kc::web::App> test_app() {
  auto app = std::make_shared<kc::web::App>();
  app->get("/api/health", [](const kc::web::Request&) {
    return kc::web::Response::json({{"version", "1.1.0"}, {"product", "tampilon"}});
  });
  return app;
}
const bool registered = ds::zarejestruj_aplikacje("test.app", test_app);

}  // namespace

TEST(Launcher, NoProductStopsAtOnceAndCreatesNothing) {
  TempDir home;
  kalmero_test::EnvGuard env{{"HOME", home.path().string()}, {"XDG_DATA_HOME", std::nullopt}, {"TAMPILON_DATA", std::nullopt}};
  kalmero_test::PrzechwytStderr err;
  EXPECT_EQ(ds::main(nullptr, "app.main", "1.1.0"), 1);
  EXPECT_EQ(err.tekst(), "desktop_shell.main(): brak produktu\n");
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(Launcher, LogRotatesOnlyAboveTheLimit) {
  TempDir tmp;
  const fs::path log = tmp / "Tampilon.log";
  kalmero_test::write_file(log, std::string(ds::DZIENNIK_MAKS, 'a'));
  EXPECT_FALSE(ds::obroc_dziennik(log));
  EXPECT_FALSE(fs::exists(tmp / "Tampilon.log.1"));

  kalmero_test::write_file(tmp / "Tampilon.log.1", "older generation");
  kalmero_test::write_file(log, std::string(ds::DZIENNIK_MAKS + 1, 'b'));
  EXPECT_TRUE(ds::obroc_dziennik(log));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(tmp / "Tampilon.log.1"), ds::DZIENNIK_MAKS + 1);
  EXPECT_FALSE(ds::obroc_dziennik(tmp / "brak.log"));
}

// Both standard streams sent into the profile's log, as `main` does without a console, for
// the life of the object; then the test's own streams again, and the log's watch removed.
class StrumienieWLogu {
 public:
  StrumienieWLogu() {
    std::fflush(stdout);
    std::fflush(stderr);
    fs::create_directories(ds::log_path().parent_path());
    przekierowane_ = ds::detail::_przekieruj_do_dziennika();
  }
  ~StrumienieWLogu() {
    kc::platform::ustaw_straz_wyjscia(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    ::close(out_);
    ::close(err_);
  }
  bool przekierowane() const { return przekierowane_; }

 private:
  int out_ = ::dup(STDOUT_FILENO), err_ = ::dup(STDERR_FILENO);
  bool przekierowane_ = false;
};

// The program's own writers rotate the log while it runs: a write that would take it past the
// limit first makes it ".1" (replacing an older one), and a fresh log takes both streams and
// what follows, `_log`'s lines and plain stdio included.
TEST(Launcher, TheLogIsRotatedWhileTheProgramRuns) {
  Shell shell;
  const fs::path log = ds::log_path(), starszy = fs::path(log) += ".1";
  kalmero_test::write_file(starszy, "starsze pokolenie");
  const std::string prawie(ds::DZIENNIK_MAKS - 10, 'a');
  std::string przed_obrotem, po_obrocie;
  {
    StrumienieWLogu strumienie;
    ASSERT_TRUE(strumienie.przekierowane());
    kc::platform::wypisz_calosc(STDOUT_FILENO, prawie);
    kc::platform::wypisz_calosc(STDERR_FILENO, "rekord\n");  // up to 3 bytes below the limit
    przed_obrotem = kalmero_test::read_file(starszy);
    kc::platform::wypisz_calosc(STDOUT_FILENO, "linia dostępu\n");
    ds::_log("wiersz powłoki");
    std::cerr << "ze strumienia" << std::endl;
    po_obrocie = kalmero_test::read_file(starszy);
  }
  EXPECT_EQ(przed_obrotem, "starsze pokolenie");
  EXPECT_EQ(po_obrocie.size(), ds::DZIENNIK_MAKS - 3);
  EXPECT_EQ(po_obrocie, prawie + "rekord\n");
  EXPECT_EQ(kalmero_test::read_file(log), "linia dostępu\nwiersz powłoki\nze strumienia\n");
}

// Writers on several threads around the rotation: every line lands whole in one of the two
// files, and neither passes the limit by more than the lines on their way meanwhile.
TEST(Launcher, TheLogRotatedUnderConcurrentWritersKeepsEveryLineWhole) {
  Shell shell;
  const fs::path log = ds::log_path(), starszy = fs::path(log) += ".1";
  constexpr int WATKI = 4, LINIE = 2000;  // 8 MB in all: one rotation
  {
    StrumienieWLogu strumienie;
    ASSERT_TRUE(strumienie.przekierowane());
    std::vector<std::thread> watki;
    for (int t = 0; t < WATKI; ++t)
      watki.emplace_back([t] {
        for (int i = 0; i < LINIE; ++i) {
          const std::string linia = std::to_string(t) + " " + std::to_string(i) + " " + std::string(1000, 'x') + "\n";
          if (i % 2) kc::platform::wypisz_calosc(t % 2 ? STDOUT_FILENO : STDERR_FILENO, linia);
          else ds::_log(linia);
        }
      });
    for (auto& w : watki) w.join();
  }
  EXPECT_LE(fs::file_size(log), ds::DZIENNIK_MAKS + WATKI * 1010);
  EXPECT_LE(fs::file_size(starszy), ds::DZIENNIK_MAKS + WATKI * 1010);
  std::set<std::string> linie;
  for (const fs::path& plik : {starszy, log}) {
    std::istringstream in(kalmero_test::read_file(plik));
    for (std::string linia; std::getline(in, linia);) {
      ASSERT_TRUE(linia.ends_with(" " + std::string(1000, 'x'))) << linia.substr(0, 40);
      EXPECT_TRUE(linie.insert(linia).second) << linia.substr(0, 40);
    }
  }
  EXPECT_EQ(linie.size(), static_cast<std::size_t>(WATKI * LINIE));
}

// Another launch that rotates the log at its start leaves this one's streams writing into
// what is now ".1": when that reaches the limit they move on to the log there, and no file
// grows without end.
TEST(Launcher, TheStreamsFollowALogRotatedByAnotherLaunch) {
  Shell shell;
  const fs::path log = ds::log_path(), starszy = fs::path(log) += ".1";
  {
    StrumienieWLogu strumienie;
    ASSERT_TRUE(strumienie.przekierowane());
    kc::platform::wypisz_calosc(STDOUT_FILENO, "przed\n");
    fs::rename(log, starszy);
    kalmero_test::write_file(log, "inne uruchomienie\n");
    kc::platform::wypisz_calosc(STDOUT_FILENO, "jeszcze\n");
    // Written past the limit by a writer that tells no watch (a library's own stdio line).
    std::ofstream(starszy, std::ios::app) << std::string(ds::DZIENNIK_MAKS, 'b');
    kc::platform::wypisz_calosc(STDOUT_FILENO, "dalej\n");
  }
  EXPECT_EQ(kalmero_test::read_file(starszy), "przed\njeszcze\n" + std::string(ds::DZIENNIK_MAKS, 'b'));
  EXPECT_EQ(kalmero_test::read_file(log), "inne uruchomienie\ndalej\n");
}

TEST(Launcher, ErrorMessagesNameTheFileTheRecordsReallyGoTo) {
  Shell shell;
  fs::create_directories(ds::log_path().parent_path());
  {
    // A run from a console whose standard error was sent to a file: that file, not the log.
    kalmero_test::PrzechwytStderr przechwyt;
    const std::string gdzie = ds::miejsce_rekordow();
    EXPECT_NE(gdzie, ds::log_path().string());
    std::cerr << "znacznik" << std::flush;
    EXPECT_EQ(kalmero_test::read_file(gdzie), "znacznik");
  }
  {
    // Standard error writing into the product log: the log.
    const int stary = ::dup(STDERR_FILENO);
    const int fd = ::open(ds::log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    const std::string gdzie = ds::miejsce_rekordow();
    ::dup2(stary, STDERR_FILENO);
    ::close(stary);
    EXPECT_EQ(gdzie, ds::log_path().string());
  }
  {
    // A pipe (or a terminal) has no file to name.
    int rura[2];
    ASSERT_EQ(::pipe(rura), 0);
    const int stary = ::dup(STDERR_FILENO);
    ::dup2(rura[1], STDERR_FILENO);
    const std::string gdzie = ds::miejsce_rekordow();
    ::dup2(stary, STDERR_FILENO);
    ::close(stary);
    ::close(rura[0]);
    ::close(rura[1]);
    EXPECT_EQ(gdzie, "");
  }
}

TEST(Launcher, LogLinesAreWholeAcrossThreads) {
  Shell shell;
  ds::_log("pierwsza  \n\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) ds::_log("wątek " + std::to_string(t) + " wiersz " + std::to_string(i) + " " + std::string(300, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(kalmero_test::read_file(shell.profile.log()));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "pierwsza");
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    ASSERT_TRUE(line.starts_with("wątek ") && line.ends_with(std::string(300, 'x'))) << line.substr(0, 60);
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), 1600u);
}

TEST(Launcher, SetupEnvPreparesDataFolderHostAndVariables) {
  struct Case {
    std::string host_setting;  // HOST as main read it from TAMPILON_HOST
    bool lan_enabled;
    std::string expected;
  };
  for (const Case& c : {Case{"", false, "127.0.0.1"}, Case{"", true, "0.0.0.0"}, Case{"127.0.0.1", true, "127.0.0.1"}}) {
    Shell shell;
    shell.profile.env.set("TAMPILON_DATA", "");
    if (c.lan_enabled) kalmero_test::write_file(shell.profile.data() / "lan_enabled", "1");
    ds::ustawienia().HOST = c.host_setting;
    ds::ustawienia().PORT = 8800;
    ds::setup_env();
    EXPECT_EQ(ds::ustawienia().HOST, c.expected);
    EXPECT_EQ(std::string(std::getenv("TAMPILON_HOST")), c.expected);
    EXPECT_EQ(std::string(std::getenv("TAMPILON_PORT")), "8800");
    EXPECT_EQ(std::string(std::getenv("KALMERO_LAUNCHER")), "1");
    EXPECT_EQ(std::string(std::getenv("TAMPILON_DATA")), shell.profile.data().string());
    EXPECT_TRUE(fs::is_directory(shell.profile.data()));
    EXPECT_EQ(fs::current_path(), shell.base.path());
  }
}

TEST(Launcher, ARelativeDataFolderIsTakenFromTheStartingFolder) {
  Shell shell;
  TempDir start;
  fs::current_path(start.path());
  shell.profile.env.set("TAMPILON_DATA", "dane/tampilon");
  ds::ustawienia().HOST = "127.0.0.1";
  ds::setup_env();
  EXPECT_EQ(fs::current_path(), shell.base.path());
  EXPECT_EQ(std::string(std::getenv("TAMPILON_DATA")), (start / "dane/tampilon").string());
  EXPECT_TRUE(fs::is_directory(start / "dane/tampilon"));
  EXPECT_FALSE(fs::exists(shell.base / "dane"));
}

TEST(Launcher, AFailedChangeOfTheWorkingFolderIsLogged) {
  Shell shell;
  ds::ustaw_katalog_narzedzia(shell.base / "nie-ma");
  ds::ustawienia().HOST = "127.0.0.1";
  ds::setup_env();
  EXPECT_NE(kalmero_test::read_file(shell.profile.log())
                .find("Nie udało się przejść do folderu programu " + (shell.base / "nie-ma").string() + ": "),
            std::string::npos);
}

TEST(Launcher, OldDataFolderIsMovedOnce) {
  Shell shell;
  kalmero_test::write_file(shell.base / "data" / "tampilon.sqlite", "baza");
  kalmero_test::write_file(shell.base / "data" / "output" / "wynik.pdf", "pdf");
  ds::setup_env();
  EXPECT_EQ(kalmero_test::read_file(shell.profile.data() / "tampilon.sqlite"), "baza");
  EXPECT_EQ(kalmero_test::read_file(shell.profile.data() / "output" / "wynik.pdf"), "pdf");
  EXPECT_FALSE(fs::exists(shell.base / "data"));
  EXPECT_TRUE(fs::exists(shell.base / "data.przeniesione" / "tampilon.sqlite"));

  // With the data folder in place, a new old folder is left alone.
  kalmero_test::write_file(shell.base / "data" / "tampilon.sqlite", "inna");
  ds::setup_env();
  EXPECT_EQ(kalmero_test::read_file(shell.profile.data() / "tampilon.sqlite"), "baza");
  EXPECT_EQ(kalmero_test::read_file(shell.base / "data" / "tampilon.sqlite"), "inna");
}

TEST(Launcher, ServerStartsServesAndStops) {
  Shell shell;
  auto server = shell.serve("127.0.0.1");
  EXPECT_TRUE(server->thread_alive());
  EXPECT_EQ(ds::url(), "http://127.0.0.1:" + std::to_string(ds::ustawienia().PORT));
  auto health = ds::alive();
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["product"], "tampilon");
  server->stop();
  EXPECT_FALSE(server->thread_alive());
  EXPECT_FALSE(ds::alive(0.5));
}

TEST(Launcher, ServerThatCannotBindReportsItsFailure) {
  Shell shell;
  ds::ustawienia().APP_MODULE = "test.app";
  ds::ustawienia().HOST = "127.0.0.1";
  // Held by a socket that is bound but not listening: connections are refused at once.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  ds::ustawienia().PORT = ntohs(a.sin_port);
  ds::Server server;
  EXPECT_FALSE(server.start());
  ASSERT_TRUE(server.error());
  EXPECT_NE(server.error()->find(std::to_string(ds::ustawienia().PORT)), std::string::npos) << *server.error();
  EXPECT_FALSE(server.thread_alive());
  ::close(holder);
  EXPECT_THROW({ ds::ustawienia().APP_MODULE = "nie.ma"; ds::Server().start(); }, std::runtime_error);
}

TEST(Launcher, ShowWindowRouteAnswersByCase) {
  Shell shell;
  auto server = shell.serve("0.0.0.0");

  struct Okno : ds::OknoDoPokazania {
    std::vector<std::string> calls;
    bool restore_fails = false, on_top_fails = false;
    void restore() override {
      if (restore_fails) throw std::runtime_error("okno zniknęło");
      calls.push_back("restore");
    }
    void show() override { calls.push_back("show"); }
    void set_on_top(bool on) override {
      if (on_top_fails) throw std::runtime_error("brak");
      calls.push_back(on ? "top" : "untop");
    }
  } okno;

  auto post = [] { return kalmero_test::http("POST", ds::ustawienia().PORT, ds::TRASA_OKNA); };
  auto r = post();
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(Json::parse(r->body), Json({{"ok", false}, {"powod", "brak okna"}, {"detail", "Program nie ma teraz otwartego okna."}}));
  EXPECT_FALSE(ds::popros_o_okno());

  ds::_ustaw_pokazywanie(&okno);
  EXPECT_TRUE(ds::popros_o_okno());
  EXPECT_EQ(okno.calls, (std::vector<std::string>{"restore", "show", "top", "untop"}));

  // From another address of this computer the route refuses, and the window stays put.
  okno.calls.clear();
  auto foreign = kalmero_test::http_from("127.0.0.2", ds::ustawienia().PORT, "POST", ds::TRASA_OKNA);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(Json::parse(foreign->body), Json({{"ok", false}, {"detail", "Tę czynność można wykonać tylko na komputerze, na którym program działa."}}));
  EXPECT_TRUE(okno.calls.empty());

  okno.on_top_fails = true;
  EXPECT_EQ(post()->status, 200);
  okno.restore_fails = true;
  r = post();
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(Json::parse(r->body),
            Json({{"ok", false}, {"detail", "Nie udało się pokazać okna programu. Spróbuj jeszcze raz."}}));
  EXPECT_NE(kalmero_test::read_file(shell.profile.log())
                .find("Nie udało się pokazać okna na prośbę drugiego uruchomienia: std::runtime_error: okno zniknęło\n"),
            std::string::npos);

  EXPECT_NE(kalmero_test::http("GET", ds::ustawienia().PORT, ds::TRASA_OKNA)->status, 200);
  server->stop();
}

TEST(Launcher, FallbackDialogsOnMacAndWindows) {
  Shell shell;
  auto server = shell.serve("127.0.0.1");

  // macOS: a data folder with a double quote is shown unaltered; "Otwórz" opens again.
  shell.profile.env.set("TAMPILON_DATA", "/Users/ala/Dane \"druk\"");
  kc::platform::testing::set_system(System::macos);
  std::vector<std::vector<std::string>> commands;
  int dialogs = 0;
  kc::platform::testing::set_command_runner([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
    commands.push_back(argv);
    if (argv[0] == "osascript") return ++dialogs == 1 ? "button returned:Otwórz w przeglądarce\n" : "button returned:Zatrzymaj\n";
    return "";
  });
  ds::run_browser_fallback(server.get());
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"open", ds::url()}));
  EXPECT_EQ(commands[1][1], "-e");
  EXPECT_EQ(commands[1][2],
            "display dialog \"Tampilon działa: " + ds::url() +
                "\\n\\nOkno przeglądarki możesz zamykać i otwierać ponownie — program pracuje, dopóki nie klikniesz "
                "Zatrzymaj.\\n\\nDane: /Users/ala/Dane \\\"druk\\\"\" buttons {\"Otwórz w przeglądarce\", \"Zatrzymaj\"} "
                "default button 1 with title \"Tampilon\" with icon note");
  EXPECT_EQ(commands[2], (std::vector<std::string>{"open", ds::url()}));

  // Windows: a path with a backslash before n keeps it; Yes opens again, No stops.
  shell.profile.env.set("TAMPILON_DATA", "C:\\Users\\ala\\nowe");
  kc::platform::testing::set_system(System::windows);
  std::vector<std::tuple<std::string, std::string, unsigned>> boxes;
  kc::platform::testing::set_message_box([&](const std::string& t, const std::string& c, unsigned s) {
    boxes.emplace_back(t, c, s);
    return boxes.size() == 1 ? 6 : 7;
  });
  ds::run_browser_fallback(server.get());
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(std::get<0>(boxes[0]),
            "Tampilon działa: " + ds::url() +
                "\n\nOkno przeglądarki możesz zamykać i otwierać ponownie — program pracuje, dopóki nie klikniesz "
                "Zatrzymaj.\n\nDane: C:\\Users\\ala\\nowe\n\nTak = otwórz w przeglądarce, Nie = zatrzymaj");
  EXPECT_EQ(std::get<1>(boxes[0]), "Tampilon");
  EXPECT_EQ(std::get<2>(boxes[0]), 327748u);

  // Error dialogs: the text unaltered, with the styles of each system.
  boxes.clear();
  ds::error_dialog("Błąd \"C:\\x\"");
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(std::get<0>(boxes[0]), "Błąd \"C:\\x\"");
  EXPECT_EQ(std::get<2>(boxes[0]), 327696u);
  kc::platform::testing::set_system(System::macos);
  commands.clear();
  ds::error_dialog("Błąd \"C:\\x\"\ndruga linia");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0][2], "display dialog \"Błąd \\\"C:\\\\x\\\"\ndruga linia\" buttons {\"OK\"} with icon stop with title \"Tampilon\"");
  server->stop();
}

TEST(Launcher, FallbackWithoutServerOpensOnceAndAnInterruptEndsTheWait) {
  Shell shell;
  kalmero_test::BrowserRecorder browser;
  shell.profile.env.set(browser.env().first, browser.env().second);
  ds::ustawienia().PORT = 8999;
  ds::run_browser_fallback(nullptr);
  EXPECT_TRUE(kalmero_test::eventually([&] { return browser.opened().size() == 1; }));
  EXPECT_EQ(browser.opened(), std::vector<std::string>{"http://127.0.0.1:8999"});

  auto server = shell.serve("127.0.0.1");
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::raise(SIGINT);
  });
  ds::run_browser_fallback(server.get());  // returns only through the interrupt
  interrupter.join();
  EXPECT_TRUE(server->thread_alive());
  server->stop();
}
