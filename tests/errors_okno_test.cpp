// The interface's error reporter in headless Chromium: the page's own uncaught errors and
// unhandled rejections reach the log through the window-error route.
#include <gtest/gtest.h>

#include "support/serwer.hpp"
#include "kalmero_core/errors/http.hpp"

namespace errors = kalmero_core::errors;
namespace web = kalmero_core::web;

namespace {

// A profile folder of its own keeps the run apart from any other browser session. The virtual time
// budget lets the page's timers run before the browser exits, and --dump-dom prints the finished
// page to stdout, where the test looks for its text.
std::vector<std::string> chromium(const kalmero_test::TempDir& profil, const std::string& url) {
  return {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          "--user-data-dir=" + profil.path().string(), "--virtual-time-budget=3000", "--dump-dom", url};
}

TEST(BladOkna, PageErrorsReachTheLog) {
  kalmero_test::PrzechwytStderr log;
  kalmero_test::TempDir strona;
  // The reporter's script is loaded first, so it is in place before the inline script fails in
  // three ways: a rejection marked as already shown, a plain rejection, and an error thrown from a
  // timer.
  kalmero_test::write_file(strona / "index.html", R"(<!doctype html>
<meta charset="utf-8">
<script src="/js/blad-okna.js"></script>
<script>
  Promise.reject(Object.assign(new Error("pokazany już użytkownikowi"), { pokazany: true }));
  Promise.reject(new RangeError("odrzucona obietnica"));
  setTimeout(() => { null.pole; }, 0);
</script>
<p>strona</p>)");
  auto app = std::make_shared<web::App>();
  errors::zarejestruj_obsluge_bledow(*app);
  // The script comes from the source tree, so the test runs the reporter the interface uses, not a
  // copy.
  app->mount_static("/js", std::filesystem::path(SOURCE_ROOT) / "narzedzia/tampilon/static/js");
  app->mount_static("/", strona.path());
  kalmero_test::Serwer serwer(app);

  kalmero_test::TempDir profil;
  const std::string url = "http://127.0.0.1:" + std::to_string(serwer.port()) + "/";
  kalmero_test::Child przegladarka(chromium(profil, url));
  ASSERT_EQ(przegladarka.wait(std::chrono::seconds(60)), 0) << przegladarka.err();
  ASSERT_NE(przegladarka.out().find("strona"), std::string::npos);

  // Reports are sent by the page in the background, so the log is polled until both have arrived.
  EXPECT_TRUE(kalmero_test::eventually([&] { return log.ile("] błąd w oknie programu (") >= 2; })) << log.tekst();
  const std::string t = log.tekst();
  EXPECT_NE(t.find("] błąd w oknie programu (RangeError): odrzucona obietnica\n  widok: " + url + "\n  ślad:\n  RangeError"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("] błąd w oknie programu (TypeError): Uncaught TypeError"), std::string::npos) << t;
  EXPECT_EQ(t.find("pokazany już"), std::string::npos) << t;
  // Exactly two: a third record would mean that the rejection already shown to the user was
  // reported too, even under another text.
  EXPECT_EQ(log.ile("] błąd w oknie programu ("), 2) << t;
}

}  // namespace
