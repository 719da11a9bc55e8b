// Port choice of real launches on this tool's base port 8767.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "kalmero_core/web.hpp"
#include "support/serwer.hpp"

namespace fs = std::filesystem;
using kalmero_core::Json;
using kalmero_test::Child;

namespace {

constexpr int BASE = 8767;
using Env = std::map<std::string, std::optional<std::string>>;

// Checks the product but not the account, so an instance of another account would pass here as
// well.
bool answers(int port) {
  auto r = kalmero_test::http("GET", port, "/api/health");
  return r && r->status == 200 && Json::parse(r->body).value("product", "") == "tampilon";
}

class PortProcess : public ::testing::Test {
 protected:
  // Entries in `extra` are applied last and replace defaults of the same name.
  Env env(Env extra = {}) {
    Env e{{"TAMPILON_NO_WINDOW", "1"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, browser.env()};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // A launch that serves until `stop`.
  std::unique_ptr<Child> launch(int expected_port, Env extra = {}) {
    // Counted before the start, so the wait below sees a new opening of the browser. Returning
    // after that keeps `stop` from hitting a launch that is still starting up.
    const size_t opened = browser.opened().size();
    auto c = std::make_unique<Child>(kalmero_test::tampilon_argv(), env(std::move(extra)));
    EXPECT_TRUE(kalmero_test::eventually([&] { return answers(expected_port); })) << c->err();
    // The browser is opened as the launch settles into its wait.
    EXPECT_TRUE(kalmero_test::eventually([&] { return browser.opened().size() > opened; }));
    return c;
  }
  void stop(Child& c) {
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(std::chrono::seconds(15)), 0) << c.err();
  }
  int log_lines_with(const std::string& text) {
    std::string log = kalmero_test::read_file(profile.log());
    int n = 0;
    for (size_t i = log.find(text); i != std::string::npos; i = log.find(text, i + 1)) ++n;
    return n;
  }
  void SetUp() override {
    // Each probe releases its port once the condition has been evaluated, so both are free again
    // for the test. The expected port numbers hold only when nobody else has either of them.
    if (!kalmero_test::ZajetyPort(BASE).ok() || !kalmero_test::ZajetyPort(BASE + 1).ok()) GTEST_SKIP() << "ports 8767/8768 are in use on this machine";
  }
  kalmero_test::IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
};

}  // namespace

TEST_F(PortProcess, AnotherProgramOnTheBasePortMovesTheLaunchAndIsRemembered) {
  const std::string moved = "Port 8767 zajmuje inny program — Tampilon uruchamia się na porcie 8768.";
  {
    // Held until the end of this block; the fourth launch needs the port released.
    kalmero_test::ZajetyPort other(BASE);
    ASSERT_TRUE(other.ok());
    auto first = launch(BASE + 1);
    EXPECT_EQ(log_lines_with(moved), 1);
    EXPECT_EQ(kalmero_test::read_file(profile.support() / "port.txt"), "8768");
    stop(*first);

    // The next launch reuses the saved port without a new log line.
    auto second = launch(BASE + 1);
    EXPECT_EQ(log_lines_with(moved), 1);
    EXPECT_EQ(kalmero_test::read_file(profile.support() / "port.txt"), "8768");

    // A launch while it runs there finds it: exit 0 without loading the application.
    const fs::path other_data = profile.root() / "trzecia";
    // The separate data folder makes the early exit visible: no tampilon.sqlite in it means that
    // this launch created no database there.
    Child third(kalmero_test::tampilon_argv(), env({{"TAMPILON_DATA", other_data.string()}}));
    EXPECT_EQ(third.wait(std::chrono::seconds(20)), 0) << third.err();
    EXPECT_FALSE(fs::exists(other_data / "tampilon.sqlite"));
    // One opening each by the first, second and third launch.
    EXPECT_TRUE(kalmero_test::eventually([&] { return browser.opened().size() == 3; }));
    EXPECT_EQ(browser.opened().back(), "http://127.0.0.1:8768");
    stop(*second);
  }
  // The base port free again: the launch takes it and forgets the spare port.
  auto fourth = launch(BASE);
  EXPECT_FALSE(fs::exists(profile.support() / "port.txt"));
  stop(*fourth);
}

// The foreign server reports the product "tampilon" under another "konto". The product alone must
// not make the launch hand over to it: ours has to start on 8768 and log the move.
TEST_F(PortProcess, AnotherAccountsInstanceIsNotTakenForOurs) {
  auto app = std::make_shared<kalmero_core::web::App>();
  app->get("/api/health", [](const kalmero_core::web::Request&) {
    return kalmero_core::web::Response::json({{"version", "1.1.0"}, {"product", "tampilon"}, {"konto", "000000000000"}});
  });
  kalmero_core::web::HttpServer foreign(app);
  // Bound in the test's own thread, so the port is held before the launch starts. At the end
  // `stop` must come before `join`, which waits for `run` to return.
  ASSERT_TRUE(foreign.bind("127.0.0.1", BASE));
  std::thread t([&] { foreign.run(); });
  auto ours = launch(BASE + 1);
  EXPECT_EQ(log_lines_with("Port 8767 zajmuje inny program"), 1);
  stop(*ours);
  foreign.stop();
  t.join();
}

// With TAMPILON_PORT set there is no move to another port. Although 8768 is saved, the launch
// tries the held 8767, fails and exits with 1; the saved port is dropped as well.
TEST_F(PortProcess, AnExplicitPortIsUsedEvenWhenHeld) {
  kalmero_test::write_file(profile.support() / "port.txt", "8768");
  kalmero_test::ZajetyPort other(BASE);
  ASSERT_TRUE(other.ok());
  Child c(kalmero_test::tampilon_argv(), env({{"TAMPILON_PORT", "8767"}}));
  EXPECT_EQ(c.wait(std::chrono::seconds(30)), 1) << c.err();
  EXPECT_FALSE(fs::exists(profile.support() / "port.txt"));
  EXPECT_EQ(log_lines_with("Start serwera nie powiódł się (port 8767)"), 1);
  EXPECT_EQ(log_lines_with("zajmuje inny program"), 0);
}
