// The launcher as a real process: a second launch, a failed start, the log redirect and the
// listening address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <sstream>
#include <thread>

#include "kalmero_core/product.hpp"
#include "kalmero_core/web.hpp"
#include "support/serwer.hpp"

namespace fs = std::filesystem;
using kalmero_core::Json;
using kalmero_test::Child;
using kalmero_test::IsolatedProfile;

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// The environment of a launch without a display, its browser written down by `browser`.
Env launch_env(const kalmero_test::BrowserRecorder& browser, int port, Env extra = {}) {
  Env env{{"TAMPILON_PORT", std::to_string(port)}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
          browser.env()};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

bool answers(int port) {
  auto r = kalmero_test::http("GET", port, "/api/health");
  return r && r->status == 200;
}

}  // namespace

TEST(LauncherProcess, SecondLaunchOfTheSameVersionNeverLoadsTheApplication) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  const int port = kalmero_test::free_port();
  Child first(kalmero_test::tampilon_argv(), launch_env(browser, port, {{"TAMPILON_NO_WINDOW", "1"}}));
  ASSERT_TRUE(kalmero_test::eventually([&] { return answers(port); }));
  ASSERT_TRUE(kalmero_test::eventually([&] { return browser.opened().size() == 1; }));
  // Without a dialog on this system the console says where the program runs.
  EXPECT_TRUE(kalmero_test::eventually(
      [&] { return first.err().find("Tampilon działa: http://127.0.0.1:" + std::to_string(port)) != std::string::npos; }));

  // Dead proxies everywhere: the probes go straight to the local server all the same.
  const fs::path other_data = profile.root() / "druga";
  Env second_env = launch_env(browser, port, {{"TAMPILON_NO_WINDOW", "1"}, {"TAMPILON_DATA", other_data.string()}});
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    second_env[v] = "http://127.0.0.1:9";
  Child second(kalmero_test::tampilon_argv(), second_env);
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0) << second.err();
  // It opened the browser once on the running instance and left it running.
  EXPECT_TRUE(kalmero_test::eventually([&] { return browser.opened().size() == 2; }));
  EXPECT_EQ(browser.opened(), (std::vector<std::string>(2, "http://127.0.0.1:" + std::to_string(port))));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(answers(port));
  // The hosted application was never loaded by the second launch: no database of its own.
  EXPECT_FALSE(fs::exists(other_data / "tampilon.sqlite"));

  // Without NO_WINDOW it asks the instance for its window; a browser-fallback instance has
  // none (409), so the launch shows the interface itself and still ends with 0.
  Env third_env = launch_env(browser, port, {{"TAMPILON_DATA", other_data.string()}});
  Child third(kalmero_test::tampilon_argv(), third_env);
  EXPECT_EQ(third.wait(std::chrono::seconds(20)), 0) << third.err();
  EXPECT_FALSE(fs::exists(other_data / "tampilon.sqlite"));
  EXPECT_TRUE(first.running());

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(std::chrono::seconds(15)), 0) << first.err();
  EXPECT_FALSE(answers(port));
}

TEST(LauncherProcess, ARunningInstanceOfAnotherVersionGetsAWarningOnly) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  // An instance of version 1.0.9 of this product and account.
  auto app = std::make_shared<kalmero_core::web::App>();
  std::atomic<int> show_requests{0};
  app->get("/api/health", [](const kalmero_core::web::Request&) {
    return kalmero_core::web::Response::json(
        {{"version", "1.0.9"}, {"product", "tampilon"}, {"konto", kalmero_core::product::znak_konta()}});
  });
  app->post("/api/okno/pokaz", [&](const kalmero_core::web::Request&) {
    ++show_requests;
    return kalmero_core::web::Response::json({{"ok", true}});
  });
  kalmero_core::web::HttpServer old(app);
  ASSERT_TRUE(old.bind("127.0.0.1", 0));
  std::thread t([&] { old.run(); });

  Child launch(kalmero_test::tampilon_argv(), launch_env(browser, old.port()));
  EXPECT_EQ(launch.wait(std::chrono::seconds(20)), 0) << launch.err();
  EXPECT_NE(launch.err().find("Uwaga: działa Tampilon 1.0.9, ta wersja to 1.1.0\n"), std::string::npos) << launch.err();
  EXPECT_EQ(show_requests.load(), 0);
  EXPECT_TRUE(kalmero_test::eventually([&] { return !browser.opened().empty(); }));
  EXPECT_EQ(browser.opened(), std::vector<std::string>{"http://127.0.0.1:" + std::to_string(old.port())});
  old.stop();
  t.join();
}

// An explicit port where another account's instance or another tool of the family answers:
// the start fails with a sentence naming the port, and the stranger is asked for nothing.
TEST(LauncherProcess, AnExplicitPortHeldByAStrangerEndsTheStartWithOne) {
  const std::vector<Json> strangers{
      {{"version", "1.1.0"}, {"product", "tampilon"}, {"konto", "inne-konto"}},
      {{"version", "1.1.0"}, {"product", "inne-narzedzie"}, {"konto", kalmero_core::product::znak_konta()}}};
  for (const Json& health : strangers) {
    IsolatedProfile profile;
    kalmero_test::BrowserRecorder browser;
    auto app = std::make_shared<kalmero_core::web::App>();
    std::atomic<int> other_requests{0};
    app->get("/api/health", [health](const kalmero_core::web::Request&) {
      return kalmero_core::web::Response::json(health);
    });
    app->post("/api/okno/pokaz", [&](const kalmero_core::web::Request&) {
      ++other_requests;
      return kalmero_core::web::Response::json({{"ok", true}});
    });
    kalmero_test::Serwer stranger(app);
    for (const Env& mode : {Env{}, Env{{"TAMPILON_NO_WINDOW", "1"}}}) {
      Child launch(kalmero_test::tampilon_argv(), launch_env(browser, stranger.port(), mode));
      EXPECT_EQ(launch.wait(std::chrono::seconds(20)), 1) << health << launch.err();
      EXPECT_NE(launch.err().find("Nie udało się uruchomić programu Tampilon.\n\nPort " +
                                  std::to_string(stranger.port()) + " zajmuje inny program"),
                std::string::npos)
          << launch.err();
    }
    EXPECT_EQ(other_requests.load(), 0) << health;
    EXPECT_TRUE(browser.opened().empty()) << health;
    EXPECT_FALSE(fs::exists(profile.data() / "tampilon.sqlite")) << "the application was never loaded";
  }
}

// One server at a time on a data folder: a launch that finds the folder's instance lock held
// (another account's instance on a shared folder, or one that answers nothing) and no instance
// of its own to reach ends with 1 and a sentence naming the folder, and loads nothing.
TEST(LauncherProcess, ADataFolderInUseByAnotherServerEndsTheStartWithOne) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  fs::create_directories(profile.data());
  const int lock = ::open((profile.data() / "instancja.blokada").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  Child launch(kalmero_test::tampilon_argv(), launch_env(browser, kalmero_test::free_port(), {{"TAMPILON_NO_WINDOW", "1"}}));
  EXPECT_EQ(launch.wait(std::chrono::seconds(20)), 1) << launch.err();
  EXPECT_NE(launch.err().find("Nie udało się uruchomić programu Tampilon.\n\nFolder danych " + profile.data().string() +
                              " jest już używany"),
            std::string::npos)
      << launch.err();
  EXPECT_FALSE(fs::exists(profile.data() / "tampilon.sqlite")) << "the application was loaded";
  EXPECT_TRUE(browser.opened().empty());
  ::close(lock);
}

TEST(LauncherProcess, AServerThatCannotStartLogsOnceAndExitsWithOne) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  const int port = kalmero_test::free_port();
  kalmero_test::ZajetyPort other(port);
  ASSERT_TRUE(other.ok());
  Child launch(kalmero_test::tampilon_argv(), launch_env(browser, port, {{"TAMPILON_NO_WINDOW", "1"}}));
  EXPECT_EQ(launch.wait(std::chrono::seconds(30)), 1) << launch.err();
  const std::string log = kalmero_test::read_file(profile.log());
  const std::string line = "Start serwera nie powiódł się (port " + std::to_string(port) + "): ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(launch.err().find("Nie udało się uruchomić programu Tampilon.\n\nUruchom komputer ponownie i spróbuj "
                              "jeszcze raz. Jeśli to się powtarza, napisz do nas i dołącz plik logu:\n" +
                              profile.log().string() + "\n"),
            std::string::npos)
      << launch.err();
  EXPECT_TRUE(browser.opened().empty());
}

TEST(LauncherProcess, WithoutAConsoleTheLogIsRotatedAndTakesBothStreams) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  const int port = kalmero_test::free_port();
  kalmero_test::write_file(profile.log(), std::string(5'242'881, 'x'));
  // Standard output closed, as for a program started from the desktop.
  Child launch({"/bin/sh", "-c", "exec \"$0\" >&-", TAMPILON_EXE}, launch_env(browser, port, {{"TAMPILON_NO_WINDOW", "1"}}));
  ASSERT_TRUE(kalmero_test::eventually([&] { return answers(port); }));
  ASSERT_TRUE(kalmero_test::eventually([&] { return !browser.opened().empty(); }));
  // A browser asks for the icon at every visit: the interface's own, with no record.
  const auto ikona = kalmero_test::http("GET", port, "/favicon.ico");
  ASSERT_TRUE(ikona);
  EXPECT_EQ(ikona->status, 200);
  EXPECT_EQ(ikona->headers.at("content-type"), "image/png");
  EXPECT_EQ(ikona->body, kalmero_test::read_file(fs::path(SOURCE_ROOT) / "narzedzia/tampilon/static/img/favicon.png"));
  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(std::chrono::seconds(15)), 0);
  EXPECT_EQ(fs::file_size(profile.log().string() + ".1"), 5'242'881u);
  const std::string log = kalmero_test::read_file(profile.log());
  EXPECT_NE(log.find("\"GET /api/health HTTP/1.1\" 200"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /favicon.ico HTTP/1.1\" 200"), std::string::npos) << log;
  EXPECT_EQ(log.find("] komunikat biblioteki"), std::string::npos) << log;
  EXPECT_TRUE(launch.out().empty());
}

// Only the launch that will own the instance rotates the log: one that waits for the start
// lock (another launch is starting) leaves a log past the limit as it is, and so does one that
// ends there.
TEST(LauncherProcess, ALaunchWaitingForTheStartLockLeavesTheLogAlone) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  const int port = kalmero_test::free_port();
  kalmero_test::write_file(profile.log(), std::string(5'242'881, 'x'));
  fs::create_directories(profile.support());
  const int lock = ::open((profile.support() / "uruchamianie.blokada").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  Child launch({"/bin/sh", "-c", "exec \"$0\" >&-", TAMPILON_EXE}, launch_env(browser, port, {{"TAMPILON_NO_WINDOW", "1"}}));
  ASSERT_TRUE(kalmero_test::eventually([&] { return fs::is_directory(profile.data()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(profile.log().string() + ".1")) << "rotated before the start lock";
  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(std::chrono::seconds(15)), 0);
  EXPECT_FALSE(fs::exists(profile.log().string() + ".1"));
  EXPECT_GE(fs::file_size(profile.log()), 5'242'881u);
  ::close(lock);
}

TEST(LauncherProcess, NetworkFlagAndHostChooseTheListeningAddress) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  kalmero_test::write_file(profile.data() / "lan_enabled", "1");
  struct Case {
    std::optional<std::string> host;
    bool flag;
    bool reachable_elsewhere;
  };
  size_t launches = 0;
  for (const Case& c : {Case{std::nullopt, true, true}, Case{"127.0.0.1", true, false}, Case{std::nullopt, false, false}}) {
    ++launches;
    if (!c.flag) fs::remove(profile.data() / "lan_enabled");
    const int port = kalmero_test::free_port();
    Child launch(kalmero_test::tampilon_argv(),
                 launch_env(browser, port, {{"TAMPILON_NO_WINDOW", "1"}, {"TAMPILON_HOST", c.host}}));
    ASSERT_TRUE(kalmero_test::eventually([&] { return answers(port); })) << launch.err();
    // 127.0.0.2 reaches a server on every interface, not one on 127.0.0.1 alone.
    auto r = kalmero_test::http_from("127.0.0.1", port, "GET", "/api/health", "127.0.0.2");
    EXPECT_EQ(r.has_value(), c.reachable_elsewhere) << c.host.value_or("(no host)") << " flag " << c.flag;
    if (c.reachable_elsewhere) {
      // The show-window route refuses a client that is not this computer's loopback.
      auto show = kalmero_test::http_from("127.0.0.2", port, "POST", "/api/okno/pokaz", "127.0.0.2");
      ASSERT_TRUE(show);
      EXPECT_EQ(show->status, 403);
      EXPECT_EQ(Json::parse(show->body), Json({{"ok", false}, {"detail", "Tę czynność można wykonać tylko na komputerze, na którym program działa."}}));
    }
    ASSERT_TRUE(kalmero_test::eventually([&] { return browser.opened().size() == launches; }));
    launch.signal(SIGTERM);
    EXPECT_EQ(launch.wait(std::chrono::seconds(15)), 0);
  }
}

// The network switch applied in place, in one process: only this computer may ask; the restart
// listens as the flag now says on the same port with the data kept and an upload under way cut
// off cleanly; a restart that cannot listen (the address taken meanwhile) ends as a start that
// failed does.
TEST(LauncherProcess, TheRestartRouteAppliesTheNetworkFlagInPlace) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  kalmero_test::write_file(profile.data() / "lan_enabled", "1");
  const int port = kalmero_test::free_port();
  Child launch(kalmero_test::tampilon_argv(), launch_env(browser, port, {{"TAMPILON_NO_WINDOW", "1"}}));
  ASSERT_TRUE(kalmero_test::eventually([&] { return answers(port); })) << launch.err();
  auto odmowa = kalmero_test::http_from("127.0.0.2", port, "POST", "/api/uruchom-ponownie", "127.0.0.2");
  ASSERT_TRUE(odmowa);
  EXPECT_EQ(odmowa->status, 403);
  EXPECT_EQ(Json::parse(odmowa->body)["detail"], "Tę czynność można wykonać tylko na komputerze, na którym program działa.");
  const auto ustawienia = [&](bool lan) {
    auto r = kalmero_test::http("POST", port, "/api/ustawienia", Json({{"lan_full_access", lan}, {"dni_przechowywania", 9}}).dump(),
                                {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  };
  const auto uruchom_ponownie = [&] {
    auto r = kalmero_test::http("POST", port, "/api/uruchom-ponownie");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  };
  const auto z_innego_adresu = [&] { return kalmero_test::http_from("127.0.0.1", port, "GET", "/api/health", "127.0.0.2").has_value(); };

  ASSERT_NO_FATAL_FAILURE(ustawienia(false));
  // A file uploaded before stays; one still arriving when the server stops is cut off and
  // leaves no work file.
  const std::string formularz = "--XYZ\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"przed.txt\"\r\n\r\n"
                                "przed\r\n--XYZ--\r\n";
  auto przed = kalmero_test::http("POST", port, "/api/pliki", formularz, {{"Content-Type", "multipart/form-data; boundary=XYZ"}});
  ASSERT_TRUE(przed && przed->status == 200) << (przed ? przed->body : "no answer");
  const fs::path wgrane = profile.data() / "uploads";
  const auto robocze = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(wgrane)) n += e.path().filename().string().starts_with(".wgrywany-");
    return n;
  };
  const int wgrywanie = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in adres{};
  adres.sin_family = AF_INET;
  adres.sin_port = htons(static_cast<uint16_t>(port));
  adres.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(wgrywanie, reinterpret_cast<sockaddr*>(&adres), sizeof adres), 0);
  const std::string poczatek = "POST /api/pliki HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nContent-Type: multipart/form-data; boundary=XYZ\r\nContent-Length: 10000000\r\n\r\n"
                               "--XYZ\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"w drodze.txt\"\r\n\r\n" +
                               std::string(1200000, 'x');  // past the server's first piece of 1 MiB
  ASSERT_EQ(::send(wgrywanie, poczatek.data(), poczatek.size(), MSG_NOSIGNAL), static_cast<ssize_t>(poczatek.size()));
  ASSERT_TRUE(kalmero_test::eventually([&] { return robocze() == 1; })) << launch.out();
  ASSERT_NO_FATAL_FAILURE(uruchom_ponownie());
  EXPECT_TRUE(kalmero_test::eventually([&] { return !z_innego_adresu() && answers(port); })) << launch.out();
  char bajt;
  EXPECT_LE(::recv(wgrywanie, &bajt, 1, 0), 0) << "the cut upload's connection is closed";
  ::close(wgrywanie);
  EXPECT_EQ(robocze(), 0u);
  auto pliki = kalmero_test::http("GET", port, "/api/pliki");
  ASSERT_TRUE(pliki);
  EXPECT_EQ(Json::parse(pliki->body)["razem"], 1) << pliki->body;
  auto stan = kalmero_test::http("GET", port, "/api/ustawienia");
  ASSERT_TRUE(stan);
  EXPECT_EQ(Json::parse(stan->body)["dni_przechowywania"], 9) << "the settings are kept";
  EXPECT_TRUE(launch.running()) << "the same process serves on";

  // Switched on again while another program listens on 127.0.0.2 at that port: every address
  // cannot be had, the process ends with 1 after one line and the start's dialog.
  kalmero_test::ZajetyPort inny(port, "127.0.0.2");
  ASSERT_TRUE(inny.ok());
  ASSERT_NO_FATAL_FAILURE(ustawienia(true));
  ASSERT_NO_FATAL_FAILURE(uruchom_ponownie());
  EXPECT_EQ(launch.wait(std::chrono::seconds(30)), 1) << launch.err();
  const std::string log = kalmero_test::read_file(profile.log());
  const std::string line = "Start serwera nie powiódł się (port " + std::to_string(port) + "): ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_NE(launch.err().find("Nie udało się uruchomić programu Tampilon.\n\nUruchom komputer ponownie"), std::string::npos)
      << launch.err();
}

// A host name is looked up once: "localhost" with the base port held moves on to the next
// port like 127.0.0.1 would; a name this computer does not know ends the start at once.
TEST(LauncherProcess, AHostNameIsLookedUpOnceAndAnUnknownOneEndsTheStart) {
  IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  kalmero_test::ZajetyPort base(8767);
  ASSERT_TRUE(base.ok());
  Child launch(kalmero_test::tampilon_argv(),
               launch_env(browser, 0, {{"TAMPILON_PORT", std::nullopt}, {"TAMPILON_NO_WINDOW", "1"}, {"TAMPILON_HOST", "localhost"}}));
  ASSERT_TRUE(kalmero_test::eventually([&] { return answers(8768); })) << launch.err();
  EXPECT_NE(kalmero_test::read_file(profile.log()).find("Port 8767 zajmuje inny program — Tampilon uruchamia się na porcie 8768."),
            std::string::npos);
  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(std::chrono::seconds(15)), 0);

  Child unknown(kalmero_test::tampilon_argv(),
                launch_env(browser, kalmero_test::free_port(), {{"TAMPILON_NO_WINDOW", "1"}, {"TAMPILON_HOST", "nie-ma-takiego.invalid"}}));
  EXPECT_EQ(unknown.wait(std::chrono::seconds(30)), 1) << unknown.err();
  EXPECT_NE(unknown.err().find("Nie udało się uruchomić programu Tampilon.\n\nZmienna TAMPILON_HOST podaje adres "
                               "„nie-ma-takiego.invalid”, którego ten komputer nie zna."),
            std::string::npos)
      << unknown.err();
}

TEST(LauncherProcess, AnExplicitPortOutsideOneTo65535EndsTheStartWithOne) {
  for (const std::string value : {"74303", "0", "-1", "99999999999", "65536"}) {
    SCOPED_TRACE(value);
    IsolatedProfile profile;
    kalmero_test::BrowserRecorder browser;
    Env env = launch_env(browser, 0, {{"TAMPILON_NO_WINDOW", "1"}});
    env["TAMPILON_PORT"] = value;
    Child launch(kalmero_test::tampilon_argv(), env);
    EXPECT_EQ(launch.wait(std::chrono::seconds(30)), 1) << launch.err();
    EXPECT_NE(launch.err().find("Nie udało się uruchomić programu Tampilon.\n\nZmienna TAMPILON_PORT podaje port „" +
                                value + "”, a port musi być liczbą od 1 do 65535. Popraw ją albo usuń i uruchom program "
                                        "ponownie.\n"),
              std::string::npos)
        << launch.err();
    EXPECT_TRUE(browser.opened().empty());
    EXPECT_FALSE(fs::exists(profile.data() / "tampilon.sqlite")) << "the application was loaded";
  }
}

TEST(LauncherProcess, CommandLineHelpVersionAndUnknownOptions) {
  IsolatedProfile profile;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err_start;
  };
  const std::string usage_start = "Użycie: tampilon [--help | --version]\n";
  for (const Case& c : {Case{{"--version"}, 0, "Tampilon 1.1.0\n", ""}, Case{{"--help"}, 0, usage_start, ""},
                        Case{{"--pomoc"}, 2, "", "Nieznana opcja: --pomoc\n\n" + usage_start},
                        Case{{"--help", "x"}, 2, "", "Nieznana opcja: --help\n\n" + usage_start}}) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = kalmero_test::tampilon_argv();
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child run(argv, {{"DISPLAY", std::nullopt}, {"TAMPILON_PORT", std::to_string(kalmero_test::free_port())}});
    EXPECT_EQ(run.wait(std::chrono::seconds(30)), c.status);
    EXPECT_EQ(run.out().substr(0, c.out.size()), c.out);
    EXPECT_EQ(run.err().substr(0, c.err_start.size()), c.err_start);
  }
  // The usage names every variable of the product; nothing was started or created.
  Child help({kalmero_test::tampilon_argv()[0], "--help"});
  help.wait();
  for (const char* v : {"TAMPILON_DATA", "TAMPILON_PORT", "TAMPILON_HOST", "TAMPILON_NO_WINDOW", "XDG_DATA_HOME"})
    EXPECT_NE(help.out().find(v), std::string::npos) << v;
  EXPECT_FALSE(fs::exists(profile.support()));
}

// The browser opener the program starts holds its standard streams and nothing else: not the
// connection the server has just accepted, not the log, not a file of the profile. The
// stand-in opener, first on PATH, lists its own descriptors.
TEST(LauncherProcess, TheBrowserOpenerGetsNoDescriptorOfTheProgram) {
  IsolatedProfile profile;
  kalmero_test::TempDir bin;
  const fs::path script = bin / "xdg-open", list = bin / "deskryptory";
  kalmero_test::write_file(script, "#!/bin/sh\nfor f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\"; readlink \"$f\"; done > '" +
                                       list.string() + ".tmp'\nmv '" + list.string() + ".tmp' '" + list.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  const int port = kalmero_test::free_port();
  // Without a console: the log takes both standard streams.
  Child launch({"/bin/sh", "-c", "exec \"$0\" >&- 2>&-", TAMPILON_EXE},
               {{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"}, {"DISPLAY", std::nullopt},
                {"PATH", bin.path().string() + ":" + std::getenv("PATH")}});
  // A connection of ours, accepted as soon as the server listens, stays open meanwhile.
  int held = -1;
  ASSERT_TRUE(kalmero_test::eventually([&] {
    held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(held, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    ::close(held);
    return false;
  }));
  ASSERT_TRUE(kalmero_test::eventually([&] { return fs::exists(list); })) << launch.err();
  ::close(held);
  const std::string listed = kalmero_test::read_file(list);
  std::istringstream lines(listed);
  int count = 0;
  for (std::string fd, target; lines >> fd >> target; ++count) {
    SCOPED_TRACE(fd + " " + target);
    // The shell that runs the script holds the script, its list and copies of its streams.
    EXPECT_TRUE(target == "/dev/null" || target == script.string() || target == list.string() + ".tmp" ||
                target.starts_with("/proc/"))
        << listed;
  }
  EXPECT_GE(count, 3) << listed;
  launch.signal(SIGTERM);
  EXPECT_EQ(launch.wait(std::chrono::seconds(15)), 0);
}
