// The interface in a real browser against the real program: headless Chromium driven by
// chromedriver through Selenium (tests/interfejs/przegladarka.py), one scenario per test,
// each with its own fresh program and profile.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "support/siec.hpp"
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

// The switch took effect at the next start: the program listens on the network, the key that
// "Nowy klucz" replaced is refused there, and the new one lets the other machine in.
void sprawdz_klucze_z_sieci(const kalmero_test::SiecTestowa& siec, const fs::path& plik_adresow, int port) {
  std::istringstream adresy(kalmero_test::read_file(plik_adresow));
  std::string stary, nowy;
  std::getline(adresy, stary);
  std::getline(adresy, nowy);
  const std::string poczatek = std::string("http://") + kalmero_test::SiecTestowa::TUTAJ + ":" + std::to_string(port);
  ASSERT_TRUE(stary.starts_with(poczatek) && nowy.starts_with(poczatek)) << stary << " " << nowy;
  Child program(kalmero_test::tampilon_argv(),
                {{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"}, {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}, {"BROWSER", "/bin/true"}});
  ASSERT_TRUE(kalmero_test::eventually(
      [&] {
        auto r = kalmero_test::http("GET", port, "/api/health");
        return r && r->status == 200;
      },
      30s))
      << program.err();
  siec.z_innego_komputera([&] {
    const std::map<std::string, std::string> host = {{"Host", poczatek.substr(7)}};
    const auto r_stary = kalmero_test::http("GET", port, stary.substr(poczatek.size()), "", host, kalmero_test::SiecTestowa::TUTAJ);
    const auto r_nowy = kalmero_test::http("GET", port, nowy.substr(poczatek.size()), "", host, kalmero_test::SiecTestowa::TUTAJ);
    ASSERT_TRUE(r_stary && r_nowy) << program.out();
    EXPECT_EQ(r_stary->status, 401);
    EXPECT_EQ(r_nowy->status, 303);
  });
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << program.err();
}

// While the browser on this computer has the program listening on the network, the other
// machine opens the address the page shows (its key answered by 303); once the browser has
// switched access off again, the other machine reaches nothing.
void sprawdz_z_innego_komputera(const kalmero_test::SiecTestowa& siec, const fs::path& robocze, int port, Child& przegladarka) {
  const fs::path w_sieci = robocze / "w-sieci.txt";
  ASSERT_TRUE(kalmero_test::eventually([&] { return fs::exists(w_sieci) || !przegladarka.running(); }, 120s));
  ASSERT_TRUE(fs::exists(w_sieci)) << przegladarka.out() << przegladarka.err();
  std::string adres = kalmero_test::read_file(w_sieci);
  adres.erase(adres.find_last_not_of('\n') + 1);
  const std::string poczatek = std::string("http://") + kalmero_test::SiecTestowa::TUTAJ + ":" + std::to_string(port);
  ASSERT_TRUE(adres.starts_with(poczatek)) << adres;
  std::optional<kalmero_test::Reply> odp;
  siec.z_innego_komputera([&] {
    odp = kalmero_test::http("GET", port, adres.substr(poczatek.size()), "", {{"Host", poczatek.substr(7)}},
                             kalmero_test::SiecTestowa::TUTAJ);
  });
  // Whole or not at all: the scenario reads the file as soon as it exists.
  kalmero_test::write_file(robocze / "sprawdzono.tmp", odp ? std::to_string(odp->status) : "brak odpowiedzi");
  fs::rename(robocze / "sprawdzono.tmp", robocze / "sprawdzono.txt");
  EXPECT_EQ(przegladarka.wait(240s), 0) << przegladarka.out() << przegladarka.err();
  siec.z_innego_komputera([&] {
    EXPECT_FALSE(kalmero_test::http("GET", port, "/api/health", "", {}, kalmero_test::SiecTestowa::TUTAJ).has_value());
  });
}

class Interfejs : public ::testing::TestWithParam<std::string> {};

// The network panel needs an address of a network of the test's own, and afterwards the keys
// it showed are tried from the other machine of that network.
const std::string DOSTEP_Z_SIECI = "dostep_z_sieci";
// The browser itself runs on the other machine, let in by the program's key.
const std::string Z_INNEGO_KOMPUTERA = "z_innego_komputera";
// axe in every state, the network panel's with its addresses among them.
const std::string AXE_STANY = "axe_stany";
// The program listens on the network and stops again, each time after "Uruchom ponownie teraz".
const std::string PONOWNE_URUCHOMIENIE = "ponowne_uruchomienie";

TEST_P(Interfejs, Scenario) {
  std::optional<kalmero_test::SiecTestowa> siec;
  const bool z_innego = GetParam() == Z_INNEGO_KOMPUTERA;
  if (GetParam() == DOSTEP_Z_SIECI || GetParam() == AXE_STANY || GetParam() == PONOWNE_URUCHOMIENIE || z_innego) {
    siec.emplace();
    if (!siec->ok()) GTEST_SKIP() << "brak własnej sieci testowej: " << siec->powod();
  }
  kalmero_test::IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  const int port = kalmero_test::free_port();
  Child program(kalmero_test::tampilon_argv(),
                {{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"}, {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}, browser.env(),
                 {"TAMPILON_HOST", z_innego ? std::optional<std::string>("0.0.0.0") : std::nullopt}});
  ASSERT_TRUE(kalmero_test::eventually(
      [&] {
        auto r = kalmero_test::http("GET", port, "/api/health");
        return r && r->status == 200;
      },
      30s))
      << program.err();

  kalmero_test::TempDir robocze;
  const std::string adres =
      std::string("http://") + (z_innego ? kalmero_test::SiecTestowa::TUTAJ : "127.0.0.1") + ":" + std::to_string(port);
  const std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(SOURCE_ROOT) + "/tests/interfejs/przegladarka.py", GetParam(),
                                         adres, zrzuty(), robocze.path().string()};
  std::optional<int> status;
  if (z_innego) {
    // A server on a network address makes its key as it starts.
    const fs::path klucz = profile.data() / "klucz_dostepu";
    ASSERT_TRUE(kalmero_test::eventually([&] { return fs::exists(klucz); }));
    kalmero_test::write_file(robocze.path() / "klucz.txt", kalmero_test::read_file(klucz));
    siec->z_innego_komputera([&] {
      Child przegladarka(argv);
      status = przegladarka.wait(240s);
      EXPECT_EQ(status, 0) << przegladarka.out() << przegladarka.err();
    });
  } else if (GetParam() == PONOWNE_URUCHOMIENIE) {
    Child przegladarka(argv);
    sprawdz_z_innego_komputera(*siec, robocze.path(), port, przegladarka);
  } else {
    Child przegladarka(argv);
    status = przegladarka.wait(240s);
    EXPECT_EQ(status, 0) << przegladarka.out() << przegladarka.err();
  }

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << program.err();
  if (GetParam() == DOSTEP_Z_SIECI && status == 0) sprawdz_klucze_z_sieci(*siec, robocze.path() / "adresy.txt", port);
}

INSTANTIATE_TEST_SUITE_P(Ekrany, Interfejs,
                         ::testing::Values("wgrywanie", "postep_i_anulowanie", "usuwanie", "zestawienie", "stronicowanie",
                                           "ustawienia", "kopie", "odswiezanie", "dostepnosc", "pomoc", "raport", "przywracanie", AXE_STANY, DOSTEP_Z_SIECI,
                                           Z_INNEGO_KOMPUTERA, PONOWNE_URUCHOMIENIE),
                         [](const auto& info) { return info.param; });

}  // namespace
