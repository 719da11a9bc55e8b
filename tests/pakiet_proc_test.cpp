// The Debian package as a user gets it: made by CPack from this build (the CTest fixture
// "pakiet"), unpacked into a temporary root with dpkg-deb (no system install), its metadata
// checked by Debian's own checkers, and the unpacked program started in a throw-away profile:
// it finds its library, window module and interface files from its own place, runs as the
// packaged build and opens its window. The RPM of the same fixture is unpacked with rpm2cpio
// and checked by rpmlint; the binaries of both carry Debian's hardening.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "okno_ekran.hpp"
#include "support/support.hpp"

using namespace kalmero_test;
using okno_test::sh;

namespace {

// The package made by the fixture in `dir`: its name begins with `poczatek` and ends with
// `rozszerzenie`; empty when there is none.
fs::path _paczka(const fs::path& dir, const std::string& poczatek, const std::string& rozszerzenie) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(poczatek, 0) == 0 && e.path().extension() == rozszerzenie) return e.path();
  }
  return {};
}

bool _jest_polecenie(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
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

std::set<std::string> _wiersze(const std::string& tekst) {
  std::set<std::string> w;
  std::istringstream in(tekst);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) w.insert(l);
  return w;
}

// The ELF files of an unpacked tree (the program, the library, the window module).
std::vector<fs::path> _elfy(const fs::path& root) {
  std::vector<fs::path> elfy;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink() && read_file(e.path()).rfind("\x7f" "ELF", 0) == 0)
      elfy.push_back(e.path());
  return elfy;
}

class Pakiet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    deb_ = new fs::path(_paczka(PAKIET_DIR, std::string("tampilon_") + TAMPILON_VERSION + "_", ".deb"));
    rpm_ = new fs::path(_paczka(PAKIET_RPM_DIR, std::string("tampilon-") + TAMPILON_VERSION + "-", ".rpm"));
    root_ = new TempDir();
    rpm_root_ = new TempDir();
    if (!deb_->empty()) sh("dpkg-deb -x '" + deb_->string() + "' '" + root_->path().string() + "'");
    if (!rpm_->empty())
      sh("rpm2cpio '" + rpm_->string() + "' | (cd '" + rpm_root_->path().string() + "' && cpio -idm --quiet)");
  }
  static void TearDownTestSuite() {
    delete rpm_root_;
    delete root_;
    delete rpm_;
    delete deb_;
  }
  void SetUp() override { ASSERT_FALSE(deb_->empty()) << "no package in " << PAKIET_DIR; }
  static fs::path usr() { return root_->path() / "usr"; }
  // The RPM tests need it; the fixture makes none where rpmbuild is missing.
  static bool bez_rpm() { return rpm_->empty() && !_jest_polecenie("rpmbuild"); }

  static fs::path* deb_;
  static fs::path* rpm_;
  static TempDir* root_;
  static TempDir* rpm_root_;
};
fs::path* Pakiet::deb_ = nullptr;
fs::path* Pakiet::rpm_ = nullptr;
TempDir* Pakiet::root_ = nullptr;
TempDir* Pakiet::rpm_root_ = nullptr;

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
  // The manual page in English where man looks first, and in Polish for a Polish locale.
  const std::string man_en = sh("zcat '" + (usr() / "share/man/man1/tampilon.1.gz").string() + "'");
  const std::string man_pl = sh("zcat '" + (usr() / "share/man/pl/man1/tampilon.1.gz").string() + "'");
  EXPECT_NE(man_en.find(".SH NAME\ntampilon \\- "), std::string::npos) << man_en;
  EXPECT_NE(man_en.find(".SH DESCRIPTION"), std::string::npos);
  EXPECT_NE(man_pl.find(".SH NAZWA\ntampilon \\- "), std::string::npos) << man_pl;
  EXPECT_NE(man_pl.find(".SH OPIS"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(usr() / "share/doc/tampilon/copyright"));
}

// At lintian's most thorough level (pedantic, informational and experimental tags): no error,
// no hardening gap and no .comment section; every remark is listed in the test's output.
TEST_F(Pakiet, LintianPedanticFindsNoErrorNoHardeningGapAndNoCommentSection) {
  if (!_jest_polecenie("lintian")) GTEST_SKIP() << "lintian missing";
  std::string out;
  const int lintian = _polecenie("lintian --pedantic -I -E --fail-on error '" + deb_->string() + "'", out);
  std::cout << "lintian --pedantic -I -E:\n" << out;
  EXPECT_EQ(lintian, 0) << out;
  for (const char* wzor : {"(^|\n)E: ", ": hardening-", ": binary-has-unneeded-section "})
    EXPECT_FALSE(std::regex_search(out, std::regex(wzor))) << wzor << "\n" << out;
}

// Each shipped binary of both packages, read with readelf: what Debian's hardening flags and
// dh_strip leave in it. Lintian does not look at the stack protector, nor at the RPM.
TEST_F(Pakiet, ShippedBinariesOfBothPackagesAreHardenedAndHaveNoCommentSection) {
  struct Cecha {
    const char* nazwa;
    const char* readelf;
    const char* wzor;
    bool ma_byc;
    bool tylko_program;  // shared objects are position-independent anyway
  };
  const Cecha cechy[] = {
      {"position-independent executable", "-hW", "Type:\\s+DYN", true, true},
      {"RELRO", "-lW", "GNU_RELRO", true, false},
      {"BIND_NOW", "-dW", "\\(FLAGS\\)\\s+BIND_NOW|\\(FLAGS_1\\)\\s+Flags:.* NOW", true, false},
      {"stack protector", "--dyn-syms -W", "__stack_chk_fail", true, false},
      {".comment section", "-SW", "\\] \\.comment ", false, false},
  };
  std::vector<fs::path> drzewa = {root_->path()};
  if (!rpm_->empty()) drzewa.push_back(rpm_root_->path());
  for (const auto& drzewo : drzewa) {
    const auto elfy = _elfy(drzewo);
    EXPECT_EQ(elfy.size(), 3u) << drzewo;
    for (const auto& elf : elfy)
      for (const auto& c : cechy) {
        if (c.tylko_program && elf.parent_path().filename() != "bin") continue;
        const std::string out = sh(std::string("readelf ") + c.readelf + " '" + elf.string() + "'");
        EXPECT_EQ(std::regex_search(out, std::regex(c.wzor)), c.ma_byc)
            << fs::relative(elf, drzewo) << ": " << (c.ma_byc ? "no " : "has ") << c.nazwa;
      }
  }
}

// The RPM: the same tree as the .deb (less lintian's overrides), its dependencies read from the
// binaries as sonames, the private library neither asked for nor offered.
TEST_F(Pakiet, RpmHoldsTheSameTreeWithDependenciesReadFromTheBinaries) {
  if (bez_rpm()) GTEST_SKIP() << "rpmbuild missing: no RPM was made";
  ASSERT_FALSE(rpm_->empty()) << "no RPM in " << PAKIET_RPM_DIR;
  const std::string rpm = "rpm -qp '" + rpm_->string() + "' ";
  EXPECT_EQ(sh(rpm + "--qf '%{NAME} %{VERSION}'"), std::string("tampilon ") + TAMPILON_VERSION);

  const auto wymaga = _wiersze(sh(rpm + "--requires"));
  for (const char* soname : {"libwebkit2gtk-4.1.so.0()(64bit)", "libgtk-3.so.0()(64bit)", "libsqlite3.so.0()(64bit)",
                             "libzip.so.4()(64bit)", "libstdc++.so.6()(64bit)"})
    EXPECT_TRUE(wymaga.count(soname)) << soname << " not among the requirements:\n" << sh(rpm + "--requires");
  for (const std::string& lista : {sh(rpm + "--requires"), sh(rpm + "--provides")})
    EXPECT_EQ(lista.find("libkalmero"), std::string::npos) << lista;

  // Everything but folders, as both packages name it.
  auto deb = _wiersze(sh("dpkg-deb --fsys-tarfile '" + deb_->string() + "' | tar -t | grep -v '/$' | sed 's/^\\.//'"));
  deb.erase("/usr/share/lintian/overrides/tampilon");
  const auto w_rpm = _wiersze(sh(rpm + "--qf '[%{FILEMODES:perms} %{FILENAMES}\\n]' | grep -v '^d' | cut -d' ' -f2-"));
  EXPECT_EQ(w_rpm, deb);
  EXPECT_GT(deb.size(), 20u);
}

// rpmlint with the project's settings (packaging/rpmlint.toml, each with its reason): no error;
// its warnings are listed in the test's output.
TEST_F(Pakiet, RpmlintFindsNoError) {
  if (bez_rpm() || !_jest_polecenie("rpmlint")) GTEST_SKIP() << "rpmbuild or rpmlint missing";
  ASSERT_FALSE(rpm_->empty()) << "no RPM in " << PAKIET_RPM_DIR;
  std::string out;
  const fs::path ustawienia = fs::path(SOURCE_ROOT) / "packaging/rpmlint.toml";
  const int rpmlint = _polecenie("rpmlint -c '" + ustawienia.string() + "' '" + rpm_->string() + "'", out);
  std::cout << "rpmlint:\n" << out;
  EXPECT_EQ(rpmlint, 0) << out;
  EXPECT_FALSE(std::regex_search(out, std::regex(": E: "))) << out;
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
