// The repair notice routes on a real HTTP server, behind an application that serves its
// interface files under "/".
#include <gtest/gtest.h>

#include <thread>

#include "kalmero_core/naprawa_bazy/trasy.hpp"
#include "support/serwer.hpp"

namespace {

namespace fs = std::filesystem;
namespace naprawa = kalmero_core::naprawa_bazy;
namespace web = kalmero_core::web;
using kalmero_core::Json;
using kalmero_test::write_file;

class Trasy : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp / "static" / "index.html", "<p>strona</p>");
    auto app = std::make_shared<web::App>();
    app->mount_static("/", tmp / "static");  // the catch-all comes first
    // The callback runs on the server's side while a test may change `baza`, so both take `m`, and
    // the path is handed out as a copy.
    naprawa::zarejestruj_trasy(*app, [this] {
      std::lock_guard lock(m);
      return baza;
    });
    trasy = app->routes();
    server = std::make_unique<kalmero_test::Serwer>(app);
  }
  Json zapytaj(const std::string& method, const std::string& path) {
    auto r = kalmero_test::http(method, server->port(), path);
    EXPECT_TRUE(r);
    // ASSERT macros cannot be used in a function that returns a value, so a missing answer is
    // recorded above and null is returned, which equals none of the expected objects.
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body);
  }
  void ustaw_baze(const fs::path& p) {
    std::lock_guard lock(m);
    baza = p;
  }

  kalmero_test::TempDir tmp;
  std::mutex m;
  fs::path baza = tmp / "tampilon.sqlite";
  std::vector<std::pair<std::string, std::string>> trasy;
  // Declared last and so destroyed first, while `m` and `baza`, which its callback uses, still
  // exist.
  std::unique_ptr<kalmero_test::Serwer> server;
};

TEST_F(Trasy, GoToTheFrontGetFirst) {
  // These are the two repair routes and the static mount. The repair routes were registered last
  // but stand first; behind the mount on "/" the GET would go to the interface files.
  ASSERT_EQ(trasy.size(), 3u);
  EXPECT_EQ(trasy[0], (std::pair<std::string, std::string>{"GET", "/api/naprawa-bazy"}));
  EXPECT_EQ(trasy[1], (std::pair<std::string, std::string>{"POST", "/api/naprawa-bazy/przeczytane"}));
}

TEST_F(Trasy, NoticeIsShownUntilDismissed) {
  const std::string tresc =
      R"({"uszkodzona": "/dane/Łódź/tampilon.sqlite.uszkodzona-20260312-081502", "przywrocono": "k.zip", )"
      R"("kopia_z": "2026-03-12T08:15", "kiedy": "2026-03-12T08:15:02"})";
  write_file(naprawa::_plik_informacji(baza), tresc);
  EXPECT_EQ(zapytaj("GET", "/api/naprawa-bazy"), Json::parse(tresc));
  EXPECT_EQ(zapytaj("GET", "/api/naprawa-bazy"), Json::parse(tresc)) << "reading does not dismiss";

  EXPECT_EQ(zapytaj("POST", "/api/naprawa-bazy/przeczytane"), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(naprawa::_plik_informacji(baza)));
  EXPECT_EQ(zapytaj("GET", "/api/naprawa-bazy"), Json::object());
  EXPECT_EQ(zapytaj("POST", "/api/naprawa-bazy/przeczytane"), (Json{{"ok", true}})) << "also with no notice";
}

TEST_F(Trasy, AnUnreadableOrEmptyNoticeAnswersAnEmptyObject) {
  // Text that does not parse and JSON without content both count as no notice; the row with \xff
  // is a string that is not valid UTF-8.
  for (const std::string tresc : {"{nie json", "null", "false", "0", "\"\"", "{}", "\"\xff\"", ""}) {
    write_file(naprawa::_plik_informacji(baza), tresc);
    EXPECT_EQ(zapytaj("GET", "/api/naprawa-bazy"), Json::object()) << tresc;
  }
}

TEST_F(Trasy, DatabasePathIsAskedAtEveryRequest) {
  const fs::path inna = tmp / "inna" / "baza.sqlite";
  write_file(naprawa::_plik_informacji(inna), R"({"kiedy": "teraz"})");
  // The first database has no notice of its own, and the one written for `inna` must not show
  // until the callback returns that path.
  EXPECT_EQ(zapytaj("GET", "/api/naprawa-bazy"), Json::object());
  ustaw_baze(inna);
  EXPECT_EQ(zapytaj("GET", "/api/naprawa-bazy"), (Json{{"kiedy", "teraz"}}));
}

}  // namespace
