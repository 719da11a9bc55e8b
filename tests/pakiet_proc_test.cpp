// The Debian package as a user gets it: made by CPack from this build (the CTest fixture
// "pakiet"), unpacked into a temporary root with dpkg-deb (no system install), its metadata
// checked by Debian's own checkers, and the unpacked program started in a throw-away profile:
// it finds its library, window module and interface files from its own place, runs as the
// packaged build and opens its window.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <thread>

#include "okno_ekran.hpp"
#include "support/support.hpp"

using namespace kalmero_test;
using okno_test::sh;

namespace {

// The package made by the fixture; empty when there is none.
fs::path _paczka() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(PAKIET_DIR, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(std::string("tampilon_") + TAMPILON_VERSION + "_", 0) == 0 && e.path().extension() == ".deb")
      return e.path();
  }
  return {};
}

// Runs a command; its exit status, with standard output and error in `wyjscie`.
int _polecenie(const std::string& cmd, std::string& wyjscie) {
  TempDir d;
  const int st = std::system((cmd + " >" + (d / "out").string() + " 2>&1").c_str());
  wyjscie = read_file(d / "out");
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string _wpis(const std::string& desktop, const std::string& klucz) {
  std::smatch m;
  if (std::regex_search(desktop, m, std::regex("(^|\n)" + klucz + "=([^\n]*)"))) return m[2];
  return "";
}

class Pakiet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    deb_ = new fs::path(_paczka());
    root_ = new TempDir();
    if (!deb_->empty()) sh("dpkg-deb -x '" + deb_->string() + "' '" + root_->path().string() + "'");
  }
  static void TearDownTestSuite() {
    delete root_;
    delete deb_;
  }
  void SetUp() override { ASSERT_FALSE(deb_->empty()) << "no package in " << PAKIET_DIR; }
  static fs::path usr() { return root_->path() / "usr"; }

  static fs::path* deb_;
  static TempDir* root_;
};
fs::path* Pakiet::deb_ = nullptr;
TempDir* Pakiet::root_ = nullptr;

TEST_F(Pakiet, HoldsTheProgramItsFilesAndMetadataThatDebiansCheckersAccept) {
  std::string out;
  EXPECT_EQ(_polecenie("dpkg-deb -f '" + deb_->string() + "' Version", out), 0);
  EXPECT_EQ(okno_test::trim(out), TAMPILON_VERSION) << "the package carries the program's version";
  EXPECT_EQ(_polecenie("dpkg-deb -f '" + deb_->string() + "' Depends", out), 0);
  for (const char* zalezna : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libsqlite3-0", "libzip4", "libstdc++6"})
    EXPECT_NE(out.find(zalezna), std::string::npos) << "Depends: " << out;

  const fs::path desktop = usr() / "share/applications/tampilon.desktop";
  const fs::path metainfo = usr() / "share/metainfo/pl.kalmero.tampilon.metainfo.xml";
  EXPECT_EQ(_polecenie("desktop-file-validate '" + desktop.string() + "'", out), 0) << out;
  EXPECT_EQ(out, "") << "desktop-file-validate has remarks";
  EXPECT_EQ(_polecenie("appstreamcli validate --no-net --pedantic '" + metainfo.string() + "'", out), 0) << out;

  const std::string wpis = read_file(desktop);
  EXPECT_EQ(_wpis(wpis, "Exec"), "tampilon");
  EXPECT_TRUE(fs::is_regular_file(usr() / "bin" / _wpis(wpis, "Exec")));
  EXPECT_NE(read_file(metainfo).find("<launchable type=\"desktop-id\">tampilon.desktop</launchable>"),
            std::string::npos);
  for (int rozmiar : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string r = std::to_string(rozmiar);
    const fs::path ikona = usr() / "share/icons/hicolor" / (r + "x" + r) / "apps" / (_wpis(wpis, "Icon") + ".png");
    EXPECT_EQ(okno_test::trim(sh("identify -format '%m %wx%h' '" + ikona.string() + "' 2>&1")), "PNG " + r + "x" + r);
  }
  EXPECT_TRUE(fs::is_regular_file(usr() / "share/man/man1/tampilon.1.gz"));
  EXPECT_TRUE(fs::is_regular_file(usr() / "share/doc/tampilon/copyright"));

  // Lintian's errors fail the test; its warnings are listed in the test's output.
  const int lintian = _polecenie("lintian --fail-on error '" + deb_->string() + "'", out);
  std::cout << "lintian:\n" << out;
  EXPECT_EQ(lintian, 0) << out;
  EXPECT_FALSE(std::regex_search(out, std::regex("(^|\n)E: "))) << out;
}

TEST_F(Pakiet, UnpackedProgramServesItsInterfaceFromItsOwnTreeAndOpensItsWindow) {
  okno_test::Ekran ekran;
  IsolatedProfile profile;
  profile.env.set("TAMPILON_DATA", std::nullopt);  // the packaged build chooses the folder itself
  TempDir bin;  // a stand-in xdg-open: no real browser
  write_file(bin / "xdg-open", "#!/bin/sh\necho \"$@\" >> " + (bin / "otwarte").string() + "\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // A file that only the unpacked tree holds: served, it proves where the interface comes from.
  write_file(usr() / "share/tampilon/static/tylko-w-paczce.txt", "z paczki");
  const int port = free_port();

  Child c({(usr() / "bin/tampilon").string()},
          {{"TAMPILON_PORT", std::to_string(port)}, {"PATH", bin.path().string() + ":" + std::getenv("PATH")}});
  const auto okna = okno_test::czekaj_na_okna("Tampilon");
  ASSERT_EQ(okna.size(), 1u) << "no window; log: " << read_file(profile.log()) << c.err();

  auto zdrowie = http("GET", port, "/api/health");
  ASSERT_TRUE(zdrowie);
  EXPECT_EQ(zdrowie->status, 200);
  EXPECT_NE(zdrowie->body.find(std::string("\"version\":\"") + TAMPILON_VERSION + "\""), std::string::npos)
      << zdrowie->body;
  EXPECT_NE(zdrowie->body.find("\"product\":\"tampilon\""), std::string::npos) << zdrowie->body;
  auto strona = http("GET", port, "/");
  ASSERT_TRUE(strona);
  EXPECT_EQ(strona->status, 200);
  EXPECT_EQ(strona->body, read_file(fs::path(SOURCE_ROOT) / "narzedzia/tampilon/static/index.html"));
  auto znacznik = http("GET", port, "/tylko-w-paczce.txt");
  ASSERT_TRUE(znacznik);
  EXPECT_EQ(znacznik->status, 200);
  EXPECT_EQ(znacznik->body, "z paczki");

  // The packaged build: everything it writes goes to the log, and its data is in the profile.
  EXPECT_TRUE(eventually([&] { return read_file(profile.log()).find("\"GET /js/desktop.js HTTP/1.1\" 200") != std::string::npos; },
                         std::chrono::seconds(30)))
      << read_file(profile.log());
  EXPECT_EQ(c.out(), "");
  EXPECT_EQ(c.err(), "");
  EXPECT_TRUE(fs::exists(profile.data() / "tampilon.sqlite"));

  // Menus and docks tie the window to the menu entry through its class.
  const std::string klasa = _wpis(read_file(usr() / "share/applications/tampilon.desktop"), "StartupWMClass");
  EXPECT_NE(sh("xprop -id " + okna[0] + " WM_CLASS").find("\"" + klasa + "\""), std::string::npos);

  // For the screenshot: the page has drawn its file list (no assertion: only the picture waits).
  eventually([&] { return read_file(profile.log()).find("\"GET /api/pliki HTTP/1.1\" 200") != std::string::npos; },
             std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const fs::path zrzut = fs::path(SOURCE_ROOT) / "test-artifacts" / "pakiet-okno.png";
  fs::create_directories(zrzut.parent_path());
  sh("import -window " + okna[0] + " -resize 50% '" + zrzut.string() + "' 2>/dev/null");
  EXPECT_TRUE(fs::is_regular_file(zrzut));

  sh("xdotool windowactivate --sync " + okna[0] + " 2>/dev/null; xdotool key alt+F4");
  EXPECT_EQ(c.wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(fs::exists(bin / "otwarte")) << "no browser was opened";
}

}  // namespace
