// The real program in its native window under Xvfb: it opens on the local server and fits the
// screen it opens on, a second launch brings it forward, closing it ends the program, a crash
// inside it leaves the failure counter raised, and two such crashes send the next launch to
// the browser.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "kalmero_core/desktop_shell.hpp"
#include "okno_ekran.hpp"
#include "kalmero_core/web.hpp"
#include "support/serwer.hpp"
#include "support/support.hpp"

using namespace kalmero_test;
using okno_test::sh;

namespace {

class OknoProgramu : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ekran_ = new okno_test::Ekran(); }
  static void TearDownTestSuite() {
    delete ekran_;
    ekran_ = nullptr;
  }
  void SetUp() override {
    port = free_port();
    // The browser fallback must not start a real browser: a stand-in records the address.
    write_file(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> " + (bin / "otwarte").string() + "\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"TAMPILON_PORT", std::to_string(port)},
            {"PATH", bin.path().string() + ":" + std::getenv("PATH")}};
  }
  std::filesystem::path flag() const { return profile.support() / "okno-natywne.stan"; }
  std::unique_ptr<Child> uruchom() { return std::make_unique<Child>(tampilon_argv(), env()); }
  // Starts the program and waits for its window; the window's id.
  std::string otworz(std::unique_ptr<Child>& c) {
    c = uruchom();
    auto ids = okno_test::czekaj_na_okna("Tampilon");
    EXPECT_EQ(ids.size(), 1u) << "no window; stderr: " << c->err();
    return ids.empty() ? "" : ids[0];
  }
  void zamknij(const std::string& id) {
    sh("xdotool windowactivate --sync " + id + " 2>/dev/null; xdotool key alt+F4");
  }

  static okno_test::Ekran* ekran_;
  IsolatedProfile profile;
  TempDir bin;
  int port = 0;
};
okno_test::Ekran* OknoProgramu::ekran_ = nullptr;

TEST_F(OknoProgramu, OpensOnTheLocalServerAndEndsWithZeroWhenClosed) {
  std::unique_ptr<Child> c;
  const auto id = otworz(c);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(read_file(flag()), "1.1.0|1");
  // The window's page loads its interface from the program's own server.
  EXPECT_TRUE(eventually([&] { return c->out().find("\"GET /js/desktop.js HTTP/1.1\" 200") != std::string::npos; },
                         std::chrono::seconds(30)))
      << c->out();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  okno_test::zrzut("okno-programu");
  zamknij(id);
  EXPECT_EQ(c->wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(std::filesystem::exists(flag())) << "an orderly close leaves no counter";
  EXPECT_FALSE(std::filesystem::exists(bin / "otwarte")) << "no browser was opened";
}

TEST_F(OknoProgramu, FitsTheScreenItOpensOn) {
  struct Ekran {
    int w, h;
    bool caly_rozmiar;  // room for the product's size
  };
  // A large screen, a common laptop, a small one.
  for (const Ekran e : {Ekran{1920, 1080, true}, Ekran{1366, 768, false}, Ekran{1024, 600, false}}) {
    const std::string nazwa = std::to_string(e.w) + "x" + std::to_string(e.h);
    okno_test::Ekran ekran(e.w, e.h);
    std::unique_ptr<Child> c;
    const auto id = otworz(c);
    ASSERT_FALSE(id.empty()) << nazwa;
    // The frame settles once the window manager has decorated the window.
    ASSERT_TRUE(eventually([&] { return sh("xprop -id " + id + " _NET_FRAME_EXTENTS").find('=') != std::string::npos; }));
    const auto okno = okno_test::geometria_okna(id);
    const auto ramka = okno_test::ramka_okna(id);
    EXPECT_GE(ramka.x, 0) << nazwa;
    EXPECT_GE(ramka.y, 0) << nazwa;
    EXPECT_LE(ramka.x + ramka.w, e.w) << nazwa;
    EXPECT_LE(ramka.y + ramka.h, e.h) << nazwa;
    const std::string wskazowki = sh("xprop -id " + id + " WM_NORMAL_HINTS");
    int min_w = 0, min_h = 0;
    const auto p = wskazowki.find("minimum size: ");
    ASSERT_NE(p, std::string::npos) << wskazowki;
    std::sscanf(wskazowki.c_str() + p, "minimum size: %d by %d", &min_w, &min_h);
    if (e.caly_rozmiar) {
      EXPECT_EQ(std::make_pair(okno.w, okno.h), std::make_pair(1500, 950));
      EXPECT_EQ(std::make_pair(min_w, min_h), std::make_pair(1100, 700));
    } else {
      // Scaled down to the screen, and the window manager can keep it so.
      EXPECT_LE(min_w, okno.w) << nazwa;
      EXPECT_LE(min_h, okno.h) << nazwa;
      // A minimum the screen cannot hold is half the room: the user can still make it smaller.
      if (e.w == 1024) {
        EXPECT_EQ(std::make_pair(min_w, min_h), std::make_pair(504, 268)) << nazwa;
      }
      EXPECT_GT(okno.w, e.w * 3 / 4) << nazwa << ": the screen is used";
    }
    if (e.w == 1366) {
      EXPECT_TRUE(eventually([&] { return c->out().find("\"GET /js/desktop.js HTTP/1.1\" 200") != std::string::npos; },
                             std::chrono::seconds(30)));
      std::this_thread::sleep_for(std::chrono::seconds(4));  // for the picture only: the page drawn
      okno_test::zrzut("okno-" + nazwa);
    }
    zamknij(id);
    EXPECT_EQ(c->wait(std::chrono::seconds(30)), 0) << nazwa;
  }
}

TEST_F(OknoProgramu, SecondLaunchRestoresTheWindowAndBringsItForward) {
  std::unique_ptr<Child> c;
  const auto id = otworz(c);
  ASSERT_FALSE(id.empty());
  sh("xdotool windowminimize --sync " + id);
  ASSERT_NE(okno_test::stan_okna(id).find("_NET_WM_STATE_HIDDEN"), std::string::npos);

  // Every change of the window's state, as the window manager records it.
  TempDir spy;
  Child szpieg({"/bin/sh", "-c", "exec xprop -spy -id " + id + " _NET_WM_STATE > " + (spy / "stan").string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Child drugi(tampilon_argv(), env());
  EXPECT_EQ(drugi.wait(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(eventually([&] { return okno_test::stan_okna(id).find("_NET_WM_STATE_HIDDEN") == std::string::npos; }))
      << "the window is still minimised";
  EXPECT_TRUE(eventually([&] {
    const std::string s = read_file(spy / "stan");
    auto above = s.find("_NET_WM_STATE_ABOVE");
    // On top for a moment, then a later state without it.
    return above != std::string::npos && s.find('\n', above) != std::string::npos &&
           s.substr(s.find('\n', above)).find("_NET_WM_STATE(ATOM)") != std::string::npos;
  })) << read_file(spy / "stan");
  EXPECT_EQ(okno_test::stan_okna(id).find("_NET_WM_STATE_ABOVE"), std::string::npos) << "keep-on-top is off again";
  EXPECT_NE(read_file(profile.log()).find("pokazano jego okno zamiast otwierać drugie"), std::string::npos);
  EXPECT_EQ(okno_test::okna("Tampilon").size(), 1u) << "no second window";
  zamknij(id);
  EXPECT_EQ(c->wait(std::chrono::seconds(30)), 0);
}

// A double click on the menu entry and its like: five launches started together or close
// together give one window; the others bring it forward and end with 0, and closing it ends the
// last launch.
TEST_F(OknoProgramu, LaunchesStartedTogetherShareOneWindow) {
  for (const int odstep_ms : {0, 50, 500}) {
    std::vector<std::unique_ptr<Child>> uruchomienia;
    for (int i = 0; i < 5; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(odstep_ms));
      uruchomienia.push_back(uruchom());
    }
    auto skonczone = [&] {
      return std::count_if(uruchomienia.begin(), uruchomienia.end(), [](auto& c) { return !c->running(); });
    };
    EXPECT_TRUE(eventually([&] { return skonczone() >= 4; }, std::chrono::seconds(60))) << odstep_ms << " ms";
    EXPECT_FALSE(okno_test::czekaj_na_okna("Tampilon").empty()) << odstep_ms << " ms apart";
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a second window would show by now
    EXPECT_EQ(okno_test::okna("Tampilon").size(), 1u) << odstep_ms << " ms apart";
    for (const auto& id : okno_test::okna("Tampilon")) zamknij(id);
    for (auto& c : uruchomienia) EXPECT_EQ(c->wait(std::chrono::seconds(30)), 0) << odstep_ms << " ms; " << c->err();
  }
}

TEST_F(OknoProgramu, CrashesInsideTheWindowRaiseTheCounterUntilTheBrowserTakesOver) {
  write_file(flag(), "1.0.9|5");  // another version's count does not hold the window back
  for (const std::string stan : {"1.1.0|1", "1.1.0|2"}) {
    std::unique_ptr<Child> c;
    ASSERT_FALSE(otworz(c).empty());
    EXPECT_EQ(read_file(flag()), stan);
    c->signal(SIGKILL);
    c->wait();
    EXPECT_TRUE(eventually([] { return okno_test::okna("Tampilon").empty(); }));
    EXPECT_EQ(read_file(flag()), stan) << "a launch that dies inside the window leaves the count raised";
  }
  // Limit reached: the browser, the gate's line, the file unchanged.
  auto c = uruchom();
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(bin / "otwarte"); }, std::chrono::seconds(60)));
  EXPECT_EQ(read_file(bin / "otwarte"), "http://127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_TRUE(okno_test::okna("Tampilon").empty());
  EXPECT_NE(read_file(profile.log()).find("Okno natywne 2 razy z rzędu przerwało pracę na tym komputerze – otwieram "
                                          "program w przeglądarce. Żeby spróbować ponownie, skasuj plik: " +
                                          flag().string()),
            std::string::npos);
  EXPECT_EQ(read_file(flag()), "1.1.0|2");
  c->signal(SIGINT);
  c->wait();
}

TEST_F(OknoProgramu, NoWindowVariableSkipsTheWindowWithoutReadingTheCounter) {
  write_file(flag(), "1.1.0|2");
  auto e = env();
  e["TAMPILON_NO_WINDOW"] = "1";
  Child c(tampilon_argv(), e);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(bin / "otwarte"); }, std::chrono::seconds(60)));
  EXPECT_TRUE(okno_test::okna("Tampilon").empty());
  EXPECT_EQ(read_file(profile.log()).find("Okno natywne"), std::string::npos) << "no gate line";
  c.signal(SIGINT);
  c.wait();
}

TEST_F(OknoProgramu, AnInterruptClosesTheWindowAsTheUserWould) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::unique_ptr<Child> c;
    ASSERT_FALSE(otworz(c).empty());
    EXPECT_EQ(read_file(flag()), "1.1.0|1");
    // The stop route serves the browser mode only: a window ends by being closed.
    auto r = http("POST", port, "/api/zakoncz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(kalmero_core::Json::parse(r->body), kalmero_core::Json(
                  {{"ok", false},
                   {"powod", "okno"},
                   {"detail", "Program działa w swoim oknie: zamknij to okno, aby zakończyć program."}}));
    c->signal(sig);
    EXPECT_EQ(c->wait(std::chrono::seconds(30)), 0) << c->err();
    EXPECT_FALSE(std::filesystem::exists(flag())) << "the counter is cleared as for a closed window";
    EXPECT_TRUE(eventually([] { return okno_test::okna("Tampilon").empty(); }));
    EXPECT_FALSE(std::filesystem::exists(bin / "otwarte")) << "no browser was opened";
  }
}

// The network setting applied in place: the same window stays and loads its page again from
// the server that listens anew, without counting as a failure.
TEST_F(OknoProgramu, ARestartKeepsTheWindowAndReloadsItsPage) {
  std::unique_ptr<Child> c;
  const auto id = otworz(c);
  ASSERT_FALSE(id.empty());
  // The page itself is asked for at every load; its scripts may come from the view's cache.
  const auto wczytania = [&] {
    const std::string out = c->out(), strona = "\"GET / HTTP/1.1\"";
    size_t n = 0;
    for (auto p = out.find(strona); p != std::string::npos; p = out.find(strona, p + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return c->out().find("\"GET /js/desktop.js HTTP/1.1\"") != std::string::npos; },
                         std::chrono::seconds(30)))
      << c->out();
  ASSERT_EQ(wczytania(), 1u);
  auto r = http("POST", port, "/api/uruchom-ponownie");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(eventually([&] { return wczytania() == 2; }, std::chrono::seconds(30))) << c->out();
  EXPECT_NE(read_file(profile.log()).find("Ponowne uruchomienie serwera"), std::string::npos);
  EXPECT_EQ(okno_test::okna("Tampilon"), std::vector<std::string>{id}) << "the same window, and only it";
  EXPECT_TRUE(c->running());
  zamknij(id);
  EXPECT_EQ(c->wait(std::chrono::seconds(30)), 0) << c->err();
  EXPECT_FALSE(std::filesystem::exists(flag()));
}

// Windows that second launches open over an instance in the browser mode: several may be open
// at once, none of them raises the counter, and closing one clears nothing under another.
TEST_F(OknoProgramu, WindowsOverAnInstanceInTheBrowserModeAreNotCounted) {
  auto e = env();
  e["TAMPILON_NO_WINDOW"] = "1";
  Child instance(tampilon_argv(), e);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin / "otwarte"); }, std::chrono::seconds(60)));
  auto first = uruchom();
  ASSERT_EQ(okno_test::czekaj_na_okna("Tampilon", 1).size(), 1u) << first->err();
  auto second = uruchom();
  const auto ids = okno_test::czekaj_na_okna("Tampilon", 2);
  ASSERT_EQ(ids.size(), 2u) << second->err();
  EXPECT_FALSE(std::filesystem::exists(flag()));
  // A third launch meanwhile is not sent to the browser by windows that did not fail.
  auto third = uruchom();
  EXPECT_EQ(okno_test::czekaj_na_okna("Tampilon", 3).size(), 3u) << third->err();
  for (auto* c : {first.get(), second.get(), third.get()}) {
    c->signal(SIGTERM);
    EXPECT_EQ(c->wait(std::chrono::seconds(30)), 0) << c->err();
    EXPECT_FALSE(std::filesystem::exists(flag()));
  }
  EXPECT_EQ(read_file(profile.log()).find("Okno natywne"), std::string::npos);
  EXPECT_EQ(read_file(bin / "otwarte"), "http://127.0.0.1:" + std::to_string(port) + "\n") << "only the instance's own browser";
  instance.signal(SIGINT);
  EXPECT_EQ(instance.wait(std::chrono::seconds(30)), 0);
}

TEST_F(OknoProgramu, AFailedStartShowsTheMessageInADialog) {
  ZajetyPort other(port);
  ASSERT_TRUE(other.ok());
  auto c = uruchom();
  const auto ids = okno_test::czekaj_na_okna("Tampilon");
  ASSERT_EQ(ids.size(), 1u) << c->err();
  okno_test::zrzut("blad-startu");
  EXPECT_TRUE(c->running()) << "the dialog waits for the user";
  sh("xdotool windowactivate --sync " + ids[0] + " 2>/dev/null; xdotool key Return");
  EXPECT_EQ(c->wait(std::chrono::seconds(30)), 1);
  // The same message stays in the log (here: standard error).
  EXPECT_NE(c->err().find("Nie udało się uruchomić programu Tampilon."), std::string::npos) << c->err();
}

}  // namespace
