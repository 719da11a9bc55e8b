// The interface in a real browser against the real program: headless Chromium driven by
// chromedriver through Selenium (tests/interfejs/przegladarka.py), one scenario per test,
// each with its own fresh program and profile.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kalmero_test::Child;
using namespace std::chrono_literals;

// Screenshots go beside the test binaries, so that a run leaves the source tree as it was;
// ZRZUTY_INTERFEJSU=<folder> (e.g. test-artifacts/interfejs) puts them elsewhere.
std::string zrzuty() {
  const char* folder = std::getenv("ZRZUTY_INTERFEJSU");
  return folder && *folder ? std::string(folder) : std::string(TEST_BIN_DIR) + "/test-artifacts/interfejs";
}

class Interfejs : public ::testing::TestWithParam<std::string> {};

TEST_P(Interfejs, Scenario) {
  kalmero_test::IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  const int port = kalmero_test::free_port();
  Child program(kalmero_test::tampilon_argv(),
                {{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"}, {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}, browser.env()});
  ASSERT_TRUE(kalmero_test::eventually(
      [&] {
        auto r = kalmero_test::http("GET", port, "/api/health");
        return r && r->status == 200;
      },
      30s))
      << program.err();

  kalmero_test::TempDir robocze;
  Child przegladarka({"/usr/bin/python3", std::string(SOURCE_ROOT) + "/tests/interfejs/przegladarka.py", GetParam(),
                      "http://127.0.0.1:" + std::to_string(port),
                      zrzuty(), robocze.path().string()});
  const auto status = przegladarka.wait(240s);
  EXPECT_EQ(status, 0) << przegladarka.out() << przegladarka.err();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << program.err();
}

INSTANTIATE_TEST_SUITE_P(Ekrany, Interfejs,
                         ::testing::Values("wgrywanie", "postep_i_anulowanie", "usuwanie", "stronicowanie",
                                           "ustawienia", "kopie", "odswiezanie", "dostepnosc"),
                         [](const auto& info) { return info.param; });

}  // namespace
