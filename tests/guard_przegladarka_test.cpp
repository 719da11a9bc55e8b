// The request guard in headless Chromium: a page of another local origin cannot change our
// server's state by a form or a fetch, while the program's own page can.
#include <gtest/gtest.h>

#include <atomic>

#include "support/serwer.hpp"
#include "kalmero_core/errors/http.hpp"

namespace errors = kalmero_core::errors;
namespace web = kalmero_core::web;
using kalmero_core::Json;
using web::Request;
using web::Response;

namespace {

// Sends a state change by a form (into a frame) and by fetch, then calls `koniec` on its own server.
std::string strona(const std::string& cel) {
  return R"(<!doctype html>
<meta charset="utf-8">
<iframe name="ramka"></iframe>
<form method="post" target="ramka" action=")" + cel + R"("><input name="a" value="1"></form>
<script>
  (async () => {
    // A refused answer in the frame may never report its load: wait a moment at most.
    await new Promise((gotowe) => {
      document.querySelector("iframe").onload = gotowe;
      setTimeout(gotowe, 1000);
      document.forms[0].submit();
    });
    try { await fetch(")" + cel + R"(", { method: "POST", mode: "no-cors", body: "x" }); } catch (e) {}
    try {
      await fetch(")" + cel + R"(", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    } catch (e) {}
    await fetch("/koniec");
  })();
</script>)";
}

class Przegladarka : public ::testing::Test {
 protected:
  Przegladarka() {
    auto app = std::make_shared<web::App>();
    app->get("/koniec", [this](const Request&) { return Response::json(Json{{"koniec", ++konce}}); });
    errors::zarejestruj_obsluge_bledow(*app);
    app->post("/api/zmien", [this](const Request&) { return Response::json(Json{{"zmiany", ++zmiany}}); });
    app->get("/wlasna.html", [](const Request&) {
      Response r = Response::text(strona("/api/zmien"));
      r.content_type = "text/html; charset=utf-8";
      return r;
    });
    nasz = std::make_unique<kalmero_test::Serwer>(app);
  }

  // Opens `url` in a fresh headless Chromium and waits until it closes.
  void otworz(const std::string& url) {
    kalmero_test::TempDir profil;
    kalmero_test::Child chromium({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--user-data-dir=" + profil.path().string(), "--virtual-time-budget=5000",
                                  "--dump-dom", url});
    ASSERT_EQ(chromium.wait(std::chrono::seconds(60)), 0) << chromium.err();
  }

  kalmero_test::PrzechwytStderr log;
  std::atomic<int> zmiany{0};
  std::atomic<int> konce{0};
  std::unique_ptr<kalmero_test::Serwer> nasz;
};

TEST_F(Przegladarka, ForeignPageCannotChangeState) {
  const std::string nasz_adres = "http://127.0.0.1:" + std::to_string(nasz->port());
  otworz(nasz_adres + "/wlasna.html");
  ASSERT_TRUE(kalmero_test::eventually([&] { return konce == 1; }));
  // The form and both fetches of our own page went through.
  EXPECT_EQ(zmiany.load(), 3);

  // Another origin on this computer: a second server on 127.0.0.2.
  std::atomic<int> obce_konce{0};
  auto obca = std::make_shared<web::App>();
  obca->get("/obca.html", [&](const Request&) {
    Response r = Response::text(strona(nasz_adres + "/api/zmien"));
    r.content_type = "text/html; charset=utf-8";
    return r;
  });
  obca->get("/koniec", [&](const Request&) { return Response::json(Json{{"koniec", ++obce_konce}}); });
  kalmero_test::Serwer obcy(obca, "127.0.0.2");
  otworz("http://127.0.0.2:" + std::to_string(obcy.port()) + "/obca.html");
  ASSERT_TRUE(kalmero_test::eventually([&] { return obce_konce == 1; }));
  EXPECT_EQ(zmiany.load(), 3);
  // The form and the simple fetch reached the guard and were refused; the fetch with JSON
  // never left the browser, as its preflight got no permission.
  EXPECT_EQ(log.ile("] odrzucone żądanie spoza programu przy POST /api/zmien"), 2) << log.tekst();
}

}  // namespace
