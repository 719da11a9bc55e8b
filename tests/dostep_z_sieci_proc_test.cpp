// Access from another machine of the network, against the real program listening on every
// interface, reached from a network namespace of the test's own: nothing passes without the
// access key, the key in the address becomes a cookie, a wrong or replaced key is refused,
// the key never reaches the log, and this computer needs no key.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "kalmero_core/web.hpp"
#include "support/siec.hpp"
#include "support/support.hpp"

namespace {

using kalmero_test::Child;
using kalmero_test::SiecTestowa;
using namespace std::chrono_literals;

// The destructor's body stops the child first and the members are destroyed after it, so the
// profile and the browser recorder outlast the running program.
struct Program {
  kalmero_test::IsolatedProfile profile;
  kalmero_test::BrowserRecorder browser;
  int port = kalmero_test::free_port();
  std::unique_ptr<Child> child;

  void start() {
    child = std::make_unique<Child>(
        kalmero_test::tampilon_argv(),
        std::map<std::string, std::optional<std::string>>{{"TAMPILON_PORT", std::to_string(port)},
                                                          {"TAMPILON_HOST", "0.0.0.0"},
                                                          {"TAMPILON_NO_WINDOW", "1"},
                                                          {"DISPLAY", std::nullopt},
                                                          {"WAYLAND_DISPLAY", std::nullopt},
                                                          browser.env()});
    ASSERT_TRUE(kalmero_test::eventually([&] {
      auto r = kalmero_test::http("GET", port, "/api/health");
      return r && r->status == 200;
    }, 30s)) << child->err();
  }
  // The key as the panel of this computer shows it in the address for the other machines.
  std::string klucz() {
    auto r = kalmero_test::http("GET", port, "/api/dostep-z-sieci");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return "";
    const auto j = kalmero_core::parse_json(r->body).value_or(nullptr);
    // The panel may list several addresses, so the one of the test network is picked by its
    // beginning, and whatever follows "?klucz=" is the key.
    const std::string oczekiwany = std::string("http://") + SiecTestowa::TUTAJ + ":" + std::to_string(port) + "/?klucz=";
    for (const auto& a : j.value("adresy", kalmero_core::Json::array())) {
      const std::string adres = a.get<std::string>();
      if (adres.starts_with(oczekiwany)) return adres.substr(oczekiwany.size());
    }
    ADD_FAILURE() << "brak adresu " << oczekiwany << " w " << r->body;
    return "";
  }
  // `child` is empty when the test was skipped before `start`, hence the check.
  ~Program() {
    if (child) {
      child->signal(SIGTERM);
      child->wait(30s);
    }
  }
};

// Sends a request to the test network's address instead of loopback, with the matching Host
// header. `emplace` leaves a Host given by the caller as it is.
std::optional<kalmero_test::Reply> z_sieci(int port, const std::string& metoda, const std::string& cel,
                                           const std::map<std::string, std::string>& naglowki = {},
                                           const std::string& tresc = "") {
  auto h = naglowki;
  h.emplace("Host", std::string(SiecTestowa::TUTAJ) + ":" + std::to_string(port));
  return kalmero_test::http(metoda, port, cel, tresc, h, SiecTestowa::TUTAJ);
}

class DostepZSieci : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so without a test network the program is not started and the
  // test body does not run.
  void SetUp() override {
    if (!siec.ok()) GTEST_SKIP() << "brak własnej sieci testowej: " << siec.powod();
    program.start();
  }
  // Declared before `program`, so the network is ready first and is taken down only after the
  // program has stopped.
  SiecTestowa siec;
  Program program;
};

TEST_F(DostepZSieci, EveryRouteRefusesAnotherMachineWithoutTheKey) {
  const std::string klucz = program.klucz();
  ASSERT_EQ(klucz.size(), 32u);
  struct Przypadek {
    std::string metoda, cel;
    bool strona;  // a page answers with a page of its own, the API with the error answer
  };
  // Neither "abc" nor "kopia.zip" is made by this test, so 401 instead of 404 shows that the key
  // is checked before anything is looked up.
  const std::vector<Przypadek> przypadki = {
      {"GET", "/", true},
      {"GET", "/index.html", true},
      {"GET", "/js/km.js", true},
      {"GET", "/api/pliki", false},
      {"GET", "/api/ustawienia", false},
      {"GET", "/api/kopie", false},
      {"GET", "/api/kopie/kopia.zip", false},
      {"GET", "/api/dostep-z-sieci", false},
      {"POST", "/api/ustawienia", false},
      {"POST", "/api/dostep-z-sieci/nowy-klucz", false},
      {"DELETE", "/api/pliki/abc", false},
      {"POST", "/api/okno/pokaz", false},
  };
  // The requests inside the callback come from the other network namespace, which is what makes
  // the program see another machine; calls outside it come from this computer.
  siec.z_innego_komputera([&] {
    for (const auto& p : przypadki) {
      SCOPED_TRACE(p.metoda + " " + p.cel);
      // Requests other than GET carry valid JSON, so the refusal cannot be put down to a malformed
      // body. Let through, it would switch the network access off.
      auto r = z_sieci(program.port, p.metoda, p.cel, {{"Content-Type", "application/json"}},
                             p.metoda == "GET" ? "" : "{\"lan_full_access\": false}");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      // A refusal must give away neither the key nor the interface; "<nav" is the mark by which
      // the next test recognises the real page.
      EXPECT_EQ(r->body.find(klucz), std::string::npos);
      EXPECT_EQ(r->body.find("<nav"), std::string::npos);
      if (p.strona) {
        EXPECT_TRUE(r->headers["content-type"].starts_with("text/html")) << r->headers["content-type"];
        EXPECT_NE(r->body.find("Brak dostępu"), std::string::npos) << r->body;
      } else {
        const auto j = kalmero_core::parse_json(r->body);
        ASSERT_TRUE(j && j->contains("detail")) << r->body;
        EXPECT_NE((*j)["detail"].get<std::string>().find("klucza dostępu"), std::string::npos) << r->body;
      }
    }
  });
  // The network flag changed nothing: the other machine could not turn anything off.
  EXPECT_EQ(program.klucz(), klucz);
}

TEST_F(DostepZSieci, TheKeyInTheAddressBecomesACookieThatOpensTheInterface) {
  const std::string klucz = program.klucz();
  siec.z_innego_komputera([&] {
    // The second parameter checks that only the key leaves the address: the redirect must lead to
    // "/?x=1".
    auto wejscie = z_sieci(program.port, "GET", "/?klucz=" + klucz + "&x=1");
    ASSERT_TRUE(wejscie);
    EXPECT_EQ(wejscie->status, 303);
    EXPECT_EQ(wejscie->headers["location"], "/?x=1");
    const std::string ciasteczko = wejscie->headers["set-cookie"];
    EXPECT_NE(ciasteczko.find("=" + klucz + ";"), std::string::npos) << ciasteczko;
    EXPECT_NE(ciasteczko.find("HttpOnly"), std::string::npos) << ciasteczko;
    EXPECT_NE(ciasteczko.find("SameSite=Strict"), std::string::npos) << ciasteczko;
    // Keeps the "name=value" part before the first ";", which is what a browser sends back; the
    // attributes after it stay out of the Cookie header.
    const std::string cookie = ciasteczko.substr(0, ciasteczko.find(';'));

    // The key's cookie comes second here, so the check has to find it among others.
    const auto strona = z_sieci(program.port, "GET", "/", {{"Cookie", "inne=1; " + cookie}});
    ASSERT_TRUE(strona);
    EXPECT_EQ(strona->status, 200);
    EXPECT_NE(strona->body.find("<nav"), std::string::npos);
    const auto pliki = z_sieci(program.port, "GET", "/api/pliki", {{"Cookie", cookie}});
    ASSERT_TRUE(pliki);
    EXPECT_EQ(pliki->status, 200) << pliki->body;

    // The panel, the key and the network switch stay with this computer.
    const auto panel = z_sieci(program.port, "GET", "/api/dostep-z-sieci", {{"Cookie", cookie}});
    ASSERT_TRUE(panel);
    // Compared whole, so no address, and with it no key, can slip into the answer given to another
    // machine.
    EXPECT_EQ(panel->body, "{\"ten_komputer\":false}");
    for (const auto& [cel, tresc] : std::vector<std::pair<std::string, std::string>>{
             {"/api/dostep-z-sieci/nowy-klucz", ""}, {"/api/ustawienia", "{\"lan_full_access\": false}"}}) {
      const auto r = z_sieci(program.port, "POST", cel, {{"Cookie", cookie}, {"Content-Type", "application/json"}}, tresc);
      ASSERT_TRUE(r);
      // 403 and not 401: the key was accepted, but these actions are refused to another machine
      // even with it.
      EXPECT_EQ(r->status, 403) << cel << " " << r->body;
    }
  });
  EXPECT_EQ(program.klucz(), klucz);
}

TEST_F(DostepZSieci, WrongAndReplacedKeysAreRefusedAndNoKeyReachesTheLog) {
  const std::string stary = program.klucz();
  std::string zly = stary;
  // Changes one character and keeps the length: an "a" becomes "b", anything else becomes "a", so
  // the result always differs from the real key.
  zly[0] = zly[0] == 'a' ? 'b' : 'a';
  siec.z_innego_komputera([&] {
    // The wrong key is tried in both places: first in the cookie, then, where the headers are
    // empty, in the address.
    for (const auto& naglowki : std::vector<std::map<std::string, std::string>>{
             {{"Cookie", "kalmero_klucz_" + std::to_string(program.port) + "=" + zly}}, {}}) {
      const auto r = z_sieci(program.port, "GET", naglowki.empty() ? "/?klucz=" + zly : "/", naglowki);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
    }
  });

  // Sent from this computer, the one allowed to replace the key. The program is not restarted, so
  // the change has to take effect while it runs.
  const auto nowy_r = kalmero_test::http("POST", program.port, "/api/dostep-z-sieci/nowy-klucz");
  ASSERT_TRUE(nowy_r && nowy_r->status == 200);
  const std::string nowy = program.klucz();
  ASSERT_NE(nowy, stary);
  siec.z_innego_komputera([&] {
    const std::string nazwa = "kalmero_klucz_" + std::to_string(program.port) + "=";
    // The old key is refused in the cookie and in the address. With the two wrong tries above that
    // makes four refusals, and the new key must still get 200 and not be slowed down.
    auto r = z_sieci(program.port, "GET", "/api/pliki", {{"Cookie", nazwa + stary}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    r = z_sieci(program.port, "GET", "/?klucz=" + stary);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    r = z_sieci(program.port, "GET", "/api/pliki", {{"Cookie", nazwa + nowy}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  });

  // Stopped before its output is read, so that the lines written during shutdown are searched too.
  program.child->signal(SIGTERM);
  program.child->wait(30s);
  const std::string zapis = program.child->out() + program.child->err() + kalmero_test::read_file(program.profile.log());
  // The shortened form has to be there: it proves that addresses with a key were logged at all,
  // without which finding no key below would prove nothing.
  EXPECT_NE(zapis.find("klucz=…"), std::string::npos) << zapis;
  for (const auto& k : {stary, nowy, zly}) EXPECT_EQ(zapis.find(k), std::string::npos) << k;
}

TEST_F(DostepZSieci, ThisComputerNeedsNoKey) {
  // Sent without a cookie or a key, one request each for a page, a list and the settings, while
  // the program listens on every interface.
  for (const std::string cel : {"/", "/api/pliki", "/api/ustawienia"}) {
    const auto r = kalmero_test::http("GET", program.port, cel);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << cel;
  }
}

}  // namespace
