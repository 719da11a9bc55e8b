// The native window's failure counter and its gate, the icon search and the menu actions
// that start outside programs. No display needed.
#include <gtest/gtest.h>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/testing.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store/connection.hpp"
#include "support/support.hpp"

namespace ds = kalmero_core::desktop_shell;
namespace platform = kalmero_core::platform;
namespace product = kalmero_core::product;
using namespace kalmero_test;

namespace {

// Fixture for the failure counter, the gate that reads it, and the window start. The tests write
// the flag file in the test profile or have the program write it, then check the count, the gate's
// answer and the log text. The settings filled in here are shared program state, and the version
// among them decides which flag files count.
class Licznik : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& u = ds::ustawienia();
    u._PRODUCT = &product::TAMPILON;
    u._VERSION = "1.1.0";
    u.APP_NAME = "Tampilon";
    u.PORT = 8767;
  }
  // Removes a command runner left by a test that ended early; such a runner may hold references to
  // that test's local variables.
  void TearDown() override { platform::testing::set_command_runner({}); }
  std::string log() const { return read_file(profile.log()); }
  IsolatedProfile profile;
  ds::testing::UstawieniaTestu ustawienia_testu;
};

TEST_F(Licznik, FlagLivesInTheSupportFolder) {
  EXPECT_EQ(ds::_window_flag_path(), profile.support() / "okno-natywne.stan");
}

TEST_F(Licznik, ReadsTheCountOfThisVersionOnly) {
  // Outer whitespace and space around the number are accepted, so "1.1.0| +3 " gives 3, but a
  // space before the bar makes another version and gives 0. Everything after the first bar must be
  // one number: "2|7" gives 0. A negative count comes back unchanged. The "\xff" literal is split
  // because the hex escape would otherwise take in the following 1.
  const std::vector<std::pair<std::string, int>> cases = {
      {"1.1.0|1", 1},   {"1.1.0|2", 2},     {"1.0.9|5", 0},   {"1.1.0|1\n", 1}, {"  1.1.0|1  ", 1},
      {"1.1.0| +3 ", 3}, {"1.1.0", 0},      {"", 0},          {"1.1.0|x", 0},   {"1.1.0|2|7", 0},
      {"1.1.0|", 0},    {"\xff" "1.1.0|3", 0}, {"1.1.0 |3", 0}, {"1.1.0|-1", -1},
  };
  for (const auto& [content, count] : cases) {
    write_file(ds::_window_flag_path(), content);
    EXPECT_EQ(ds::_window_fails(), count) << "content: " << content;
  }
  std::filesystem::remove(ds::_window_flag_path());
  EXPECT_EQ(ds::_window_fails(), 0);
}

TEST_F(Licznik, BumpWritesVersionAndCountAndClearRemovesTheFile) {
  ds::_window_fail_bump(3);
  EXPECT_EQ(read_file(ds::_window_flag_path()), "1.1.0|3");
  ds::_window_fail_clear();
  EXPECT_FALSE(std::filesystem::exists(ds::_window_flag_path()));
  ds::_window_fail_clear();  // a missing file is no failure
  EXPECT_EQ(ds::_window_fails(), 0);
}

TEST_F(Licznik, GateSendsToTheBrowserFromTheLimitOnWithItsLogLine) {
  const std::string line = "Okno natywne 2 razy z rzędu przerwało pracę na tym komputerze – otwieram program w "
                           "przeglądarce. Żeby spróbować ponownie, skasuj plik: " +
                           ds::_window_flag_path().string() + "\n";
  // These read as 1, 0 and 0, all under the limit of 2.
  for (const std::string content : {"1.1.0|1", "1.0.9|5", "zepsute"}) {
    write_file(ds::_window_flag_path(), content);
    EXPECT_FALSE(ds::okno_zawodzi()) << content;
  }
  // The log has to be empty here, because the last check compares its whole content.
  EXPECT_EQ(log(), "");

  // 2 is the limit itself and 7 is beyond it, so the gate must close on reaching the limit and
  // stay closed above it.
  for (const std::string content : {"1.1.0|2", "1.1.0|7"}) {
    write_file(ds::_window_flag_path(), content);
    EXPECT_TRUE(ds::okno_zawodzi()) << content;
    EXPECT_EQ(read_file(ds::_window_flag_path()), content) << "the gate leaves the file as it was";
  }
  EXPECT_EQ(log(), line + line) << "the limit, not the count, is logged";
}

class Ikona : public Licznik {
 protected:
  // The base version must be called explicitly, since this override replaces it.
  void SetUp() override {
    Licznik::SetUp();
    product::configure(product::TAMPILON, "1.1.0", root.path());
  }
  // The content is no real image, so the icon search can succeed only by path and name.
  std::string plik(const std::string& rel) {
    write_file(root / rel, "x");
    return (root / rel).string();
  }
  TempDir root;
};

// Each step adds a stronger candidate while the weaker ones stay on disk, so the order of steps
// matters. B.app is made before A.app and z.icns before b.icns, so creation order cannot produce
// the expected answer; a.icns loses because the bundle name is compared first.
TEST_F(Ikona, FirstBundleByNameWinsThenAppIconThenFavicon) {
  EXPECT_EQ(ds::icon_path(), "");
  const auto favicon = plik("static/img/favicon.png");
  EXPECT_EQ(ds::icon_path(), favicon);
  const auto app_icon = plik("static/img/app-icon.png");
  EXPECT_EQ(ds::icon_path(), app_icon);
  plik("B.app/Contents/Resources/a.icns");
  plik("A.app/Contents/Resources/z.icns");
  const auto a = plik("A.app/Contents/Resources/b.icns");
  plik("A.app/Contents/Resources/c.ICNS");  // the suffix test is case-sensitive
  EXPECT_EQ(ds::icon_path(), a);
}

TEST_F(Ikona, MenuActionsStartTheOpenerOnTheirFolders) {
  std::vector<std::vector<std::string>> started;
  // Records each command line instead of starting a program, and returns empty output as a
  // successful result.
  platform::testing::set_command_runner([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return std::optional<std::string>("");
  });
  ds::open_browser();
  profile.env.set("TAMPILON_DATA", std::nullopt);
  // The folders exist, as the program makes them: the opener is given only existing folders.
  std::filesystem::create_directories(kalmero_core::store::output_dir());
  std::filesystem::create_directories(root / "dane");
  ds::show_data();  // no DATA variable: the output folder
  profile.env.set("TAMPILON_DATA", (root / "dane").string());
  ds::show_data();
  ds::show_log();
  platform::testing::set_command_runner({});
  std::vector<std::vector<std::string>> expected = {
      {"xdg-open", "http://127.0.0.1:8767"},
      {"xdg-open", kalmero_core::store::output_dir().string()},
      {"xdg-open", (root / "dane").string()},
      {"xdg-open", profile.log().parent_path().string()},
  };
  // The output folder is computed while DATA was unset.
  profile.env.set("TAMPILON_DATA", std::nullopt);
  // The list was built while DATA still pointed at "dane", so the folder in its second row is
  // computed again now that the variable is unset.
  expected[1][1] = kalmero_core::store::output_dir().string();
  // Compares the order and number of calls as well as their arguments.
  EXPECT_EQ(started, expected);
}

}  // namespace

namespace {

// Both variables are cleared, since either could offer a display. The missing flag file shows that
// a start without a display does not count towards the gate's limit.
TEST_F(Licznik, WithoutADisplayTheWindowCannotRunAndLeavesNoTrace) {
  EnvGuard bez_ekranu{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  EXPECT_FALSE(ds::run_window(nullptr));
  EXPECT_FALSE(std::filesystem::exists(ds::_window_flag_path()));
  EXPECT_EQ(log(), "");
}

}  // namespace
