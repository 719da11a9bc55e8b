// The real native window in this process under Xvfb: run_window with its menu, the script
// bridge from the page, and the Save dialog (answered through the toolkit's hook, and the
// native one driven by keys).
#include <gtest/gtest.h>

#include <future>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/okno.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/product.hpp"
#include "okno_ekran.hpp"
#include "support/support.hpp"

namespace ds = kalmero_core::desktop_shell;
namespace okno = kalmero_core::desktop_shell::okno;
namespace product = kalmero_core::product;
namespace web = kalmero_core::web;
using namespace kalmero_test;
using okno_test::sh;
using web::Json;

namespace {

const std::string TRESC = [] {
  std::string s;
  for (int i = 0; s.size() < 3 * 1024 * 1024 + 17; ++i) s += "linia " + std::to_string(i) + "\n";
  return s;
}();

class OknoWProcesie : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ekran_ = new okno_test::Ekran(); }
  static void TearDownTestSuite() {
    delete ekran_;
    ekran_ = nullptr;
  }

  void SetUp() override {
    std::filesystem::create_directories(profile.home() / "Downloads");
    auto app = std::make_shared<web::App>();
    app->get("/plik/wizytowki", [](const web::Request&) {
      auto r = web::Response::text(TRESC);
      r.content_type = "application/pdf";
      for (const auto& [k, v] : kalmero_core::errors::naglowek_pobierania("Wizytówki.pdf")) r.headers.set(k, v);
      return r;
    });
    app->get("/brak", [](const web::Request&) {
      return web::Response::json({{"detail", "Nie ma już pliku „ulotka.pdf”."}}, 404);
    });
    ds::dodaj_trase_okna(*app);
    app->mount_static("/", std::filesystem::path(SOURCE_ROOT) / "narzedzia/tampilon/static");
    server = std::make_unique<web::HttpServer>(app);
    ASSERT_TRUE(server->bind("127.0.0.1", 0)) << server->error();
    server_thread = std::thread([this] { server->run(); });
    // A stop before the run has begun would be lost: wait until it serves.
    ASSERT_TRUE(eventually([&] { return server->running(); }));

    product::configure(product::TAMPILON, "1.1.0", std::filesystem::path(SOURCE_ROOT) / "narzedzia/tampilon");
    ds::_PRODUCT = &product::TAMPILON;
    ds::_VERSION = "1.1.0";
    ds::APP_NAME = "Tampilon";
    ds::PORT = server->port();
    ds::WINDOW = {1000, 700, {600, 400}};
  }
  void TearDown() override {
    okno::testing::ustaw_odpowiedz_dialogu({});
    server->stop();
    server_thread.join();
  }

  // Runs run_window on this thread while `body` drives the open window from another; closes
  // the window after `body`. The result of run_window.
  bool w_oknie(const std::function<void(okno::Window&)>& body) {
    auto poprzednie = ds::_biezace_okno();
    std::thread driver([&] {
      std::shared_ptr<okno::Window> w;
      if (!eventually([&] { return (w = ds::_biezace_okno()) && w != poprzednie; }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "no window";
        return;
      }
      bool gotowa = eventually(
          [&] {
            try {
              return w->run_js("return document.readyState === 'complete' && KM.desktop.available()", 5) == true;
            } catch (...) {
              return false;
            }
          },
          std::chrono::seconds(60));
      EXPECT_TRUE(gotowa) << "the page never became ready";
      if (gotowa) {
        try {
          body(*w);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "failure while driving the window: " << e.what();
        }
      }
      w->close();
    });
    ds::Server wlasny;  // the window of this launch's own server: the counter watches it
    const bool wynik = ds::run_window(&wlasny);
    driver.join();
    return wynik;
  }

  static okno_test::Ekran* ekran_;
  IsolatedProfile profile;
  std::unique_ptr<web::HttpServer> server;
  std::thread server_thread;
};
okno_test::Ekran* OknoWProcesie::ekran_ = nullptr;

TEST_F(OknoWProcesie, OpensAtTheLocalAddressWithBridgeMenuAndCounter) {
  const bool wynik = w_oknie([&](okno::Window& w) {
    EXPECT_EQ(read_file(ds::_window_flag_path()), "1.1.0|1") << "the counter is raised while the window is open";
    EXPECT_EQ(w.run_js("return location.href"), ds::url() + "/");

    // Stringified in the page: the order of keys is what the page itself sees.
    const auto info = Json::parse(w.run_js("return JSON.stringify(await KM.desktop.app_info())").get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "data_dir", "platform", "desktop", "product", "name"}));
    EXPECT_EQ(info["version"], "1.1.0");
    EXPECT_EQ(info["data_dir"], profile.data().string());
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["desktop"], true);
    EXPECT_EQ(info["product"], "tampilon");
    EXPECT_EQ(info["name"], "Kalmero Tampilon");

    // The menu by keys: F10 opens "Tampilon", Up wraps to its last entry "O programie".
    const auto ids = okno_test::czekaj_na_okna("Tampilon");
    ASSERT_EQ(ids.size(), 1u);
    sh("xdotool windowactivate --sync " + ids[0] + " 2>/dev/null; xdotool key F10; sleep 0.3; xdotool key Up; "
       "sleep 0.2; xdotool key Return");
    const std::string tekst = "Tampilon 1.1.0\n\nDane: " + profile.data().string() + "\nLog: " + profile.log().string();
    EXPECT_TRUE(eventually([&] {
      return w.run_js("return document.getElementById('info').hidden ? '' : "
                      "document.getElementById('info-tekst').textContent") == tekst;
    }));
    okno_test::zrzut("okno-o-programie");
  });
  EXPECT_TRUE(wynik);
  EXPECT_FALSE(std::filesystem::exists(ds::_window_flag_path())) << "an orderly close removes the counter";
}

TEST_F(OknoWProcesie, LoopThatCannotStartIsLoggedLeavesNoCounterAndNoWaitingShowCallback) {
  // A file where the web view's storage folder should be: the loop cannot start.
  write_file(profile.support() / "webview", "x");
  ds::Server wlasny;
  EXPECT_FALSE(ds::run_window(&wlasny));
  EXPECT_EQ(read_file(profile.log()).rfind("GTK/WebKitGTK nie wystartował: ", 0), 0u) << read_file(profile.log());
  EXPECT_FALSE(std::filesystem::exists(ds::_window_flag_path()));
  // A second launch asking for this window (the program went on in the browser) gets its
  // answer instead of a server worker waiting forever for a loop that never ran.
  const auto odpowiedz = http("POST", ds::PORT, ds::TRASA_OKNA);
  ASSERT_TRUE(odpowiedz.has_value()) << "the show-window route did not answer";
  EXPECT_EQ(odpowiedz->status, 409);
}

TEST_F(OknoWProcesie, SaveUrlFromThePageProposesTheExtendedNameAndWritesTheWholeBody) {
  TempDir cel;
  std::vector<okno::DialogOptions> pytania;
  std::vector<std::string> odpowiedz;
  okno::testing::ustaw_odpowiedz_dialogu([&](const okno::DialogOptions& o) {
    pytania.push_back(o);
    return odpowiedz;
  });
  w_oknie([&](okno::Window& w) {
    odpowiedz = {(cel / "zapisany.pdf").string()};
    EXPECT_EQ(w.run_js("return await KM.desktop.save_url('/plik/wizytowki')"), odpowiedz[0]);
    EXPECT_EQ(read_file(cel / "zapisany.pdf"), TRESC);

    odpowiedz = {};  // cancelled
    EXPECT_EQ(w.run_js("return await KM.desktop.save_url('/plik/wizytowki')"), nullptr);

    EXPECT_EQ(w.run_js("try { await KM.desktop.save_url('/brak'); return 'ok'; } catch (e) { return e.message; }"),
              "Nie ma już pliku „ulotka.pdf”.");
  });
  ASSERT_EQ(pytania.size(), 2u) << "the failed download shows no dialog";
  EXPECT_EQ(pytania[0].kind, okno::DialogKind::SAVE);
  EXPECT_EQ(pytania[0].save_filename, "Wizytówki.pdf");
  EXPECT_EQ(pytania[0].directory, (profile.home() / "Downloads").string());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cel.path()), {}), 1) << "the cancel created no file";
}

TEST_F(OknoWProcesie, NativeSaveDialogByKeysCancelsOnEscapeAndSavesOnReturn) {
  const auto downloads = profile.home() / "Downloads";
  w_oknie([&](okno::Window& w) {
    auto zapisz = [&](const std::string& klawisz) {
      auto wynik = std::async(std::launch::async,
                              [&] { return w.run_js("return await KM.desktop.save_url('/plik/wizytowki')", 120); });
      // The dialog is a second window with the program's name.
      EXPECT_EQ(okno_test::czekaj_na_okna("Tampilon", 2).size(), 2u) << "no Save dialog";
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      sh("xdotool key " + klawisz);
      return wynik.get();
    };
    EXPECT_EQ(zapisz("Escape"), nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(downloads)) << "a cancelled dialog creates no file";
    okno_test::zrzut("okno-przed-zapisem");
    EXPECT_EQ(zapisz("Return"), (downloads / "Wizytówki.pdf").string());
    EXPECT_EQ(read_file(downloads / "Wizytówki.pdf"), TRESC);
  });
}

}  // namespace
