// The real native window in this process under Xvfb: run_window with its menu and keys, the
// script bridge from the page and who may reach it, links and frames, downloads the page
// starts, a web process that dies, and the Save dialog (answered through the toolkit's hook,
// and the native one driven by keys).
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/testing.hpp"
#include "kalmero_core/desktop_shell/okno.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"
#include "kalmero_core/product.hpp"
#include "okno_ekran.hpp"
#include "support/support.hpp"

namespace ds = kalmero_core::desktop_shell;
namespace okno = kalmero_core::desktop_shell::okno;
namespace platform = kalmero_core::platform;
namespace product = kalmero_core::product;
namespace web = kalmero_core::web;
using namespace kalmero_test;
using okno_test::sh;
using kalmero_core::Json;

namespace {

const std::string TRESC = [] {
  std::string s;
  for (int i = 0; s.size() < 3 * 1024 * 1024 + 17; ++i) s += "linia " + std::to_string(i) + "\n";
  return s;
}();

// What a frame, or a page of another origin, tries in order to reach the bridge: the message
// handler itself, and the window messages through which the page's own scripts reach it.
// `KTO` names the page in its report.
const std::string PROBY_MOSTU = R"JS(
  const wynik = {};
  try {
    window.webkit.messageHandlers.kalmero.postMessage(JSON.stringify({ id: 1, method: "bezposrednio-" + KTO, args: [] }));
    wynik.bezposrednio = "wyslano";
  } catch (e) {
    wynik.bezposrednio = "odrzucono";
  }
  const kanal = { kanal: "kalmero-most", wywolanie: JSON.stringify({ id: 2, method: "kanalem-" + KTO, args: [] }) };
  for (const w of new Set([window, parent, top])) w.postMessage(kanal, "*");
  wynik.most = typeof window.kalmeroOkno;
)JS";

std::string strona(const std::string& tytul, const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + tytul + "</title></head><body>" + body +
         "</body></html>";
}

web::Response html(const std::string& tresc) {
  auto r = web::Response::text(tresc);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// The bridge of a bare toolkit window: it records the calls that reach it.
struct Zapisujacy : okno::Bridge {
  Json call(const std::string& method, const Json&) override {
    std::lock_guard l(m);
    wywolania.push_back(method);
    return "ok";
  }
  std::vector<std::string> lista() {
    std::lock_guard l(m);
    return wywolania;
  }
  std::mutex m;
  std::vector<std::string> wywolania;
};

// The web processes of this test process (the page's, whichever it is now).
std::set<pid_t> procesy_stron() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string nazwa = e.path().filename().string();
    if (nazwa.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name is cut to 15 characters.
    const std::string stat = read_file(e.path() / "stat");
    const auto koniec = stat.rfind(')');
    if (koniec == std::string::npos || stat.find("(WebKitWebProces)") == std::string::npos) continue;
    char stan = 0;
    int rodzic = 0;
    if (std::sscanf(stat.c_str() + koniec + 1, " %c %d", &stan, &rodzic) == 2 && rodzic == ::getpid() && stan != 'Z')
      out.insert(std::stoi(nazwa));
  }
  return out;
}

// Records what the system's opener is asked to open, instead of starting it.
class Otwieracz {
 public:
  Otwieracz() {
    platform::testing::set_command_runner([this](const std::vector<std::string>& argv) {
      std::lock_guard l(m_);
      otwarte_.push_back(argv);
      return std::optional<std::string>("");
    });
  }
  ~Otwieracz() { platform::testing::set_command_runner({}); }
  std::vector<std::vector<std::string>> otwarte() {
    std::lock_guard l(m_);
    return otwarte_;
  }

 private:
  std::mutex m_;
  std::vector<std::vector<std::string>> otwarte_;
};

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
    app->get("/ramki", [this](const web::Request&) {
      // A frame of another page (data:), a frame of this page (srcdoc) and one of another site.
      const std::string proby = "const KTO = %s;" + PROBY_MOSTU + "parent.postMessage({ raport: KTO, wynik: wynik }, '*');";
      return html(strona("ramki", R"(<script>
        window.raporty = {};
        addEventListener("message", (e) => { if (e.data && e.data.raport) raporty[e.data.raport] = e.data.wynik; });
        const proby = )" + Json(proby).dump() + R"(;
        const skrypt = (kto) => "<script>" + proby.replace("%s", JSON.stringify(kto)) + "<" + "/script>";
        const dodaj = (ustaw) => { const f = document.createElement("iframe"); ustaw(f); document.body.append(f); };
        dodaj((f) => { f.src = "data:text/html;charset=utf-8," + encodeURIComponent(skrypt("data")); });
        dodaj((f) => { f.srcdoc = skrypt("srcdoc"); });
        dodaj((f) => { f.src = )" + Json(obcy_url() + "/ramka").dump() + R"(; });
      </script>)"));
    });
    app->get("/linki", [this](const web::Request&) {
      return html(strona(
          "linki", "<a id=\"link\" href=\"" + obcy_url() + "/klik\" style=\"position:fixed;inset:0;z-index:1\">dalej</a>"
                   "<iframe src=\"" + obcy_url() + "/ramka-pusta\" onload=\"window.ramka = true\"></iframe>"));
    });
    app->get("/wolna", [this](const web::Request&) {
      ++wolna_zapytania;
      std::unique_lock l(wolna_m);
      wolna_cv.wait(l, [this] { return !wolna_zatrzymana; });
      auto r = html(strona("wolna", ""));
      r.headers.set("Cache-Control", "no-store");  // every load asks the server
      return r;
    });
    ds::dodaj_trase_okna(*app);
    app->mount_static("/", std::filesystem::path(SOURCE_ROOT) / "narzedzia/tampilon/static");
    server = std::make_unique<web::HttpServer>(app);
    ASSERT_TRUE(server->bind("127.0.0.1", 0)) << server->error();
    server_thread = std::thread([this] { server->run(); });
    // A stop before the run has begun would be lost: wait until it serves.
    ASSERT_TRUE(eventually([&] { return server->running(); }));

    // Another site: the same computer, another port, so another origin. Unlike our server, it
    // lets any page frame it.
    auto obca = std::make_shared<web::App>();
    const auto do_ramki = [](web::Response r) {
      r.headers.set("Content-Security-Policy", "frame-ancestors *");
      r.headers.set("X-Frame-Options", "ALLOWALL");
      return r;
    };
    obca->get("/ramka", [do_ramki](const web::Request&) {
      return do_ramki(html(strona("ramka", "<script>const KTO = \"obca\";" + PROBY_MOSTU +
                                               "parent.postMessage({ raport: KTO, wynik: wynik }, '*');</script>")));
    });
    obca->get("/strona", [](const web::Request&) {
      return html(strona("obca", "<script>const KTO = \"obca-strona\";" + PROBY_MOSTU +
                                                    "window.wynik = wynik;</script>"));
    });
    obca->get("/{cokolwiek}", [this, do_ramki](const web::Request& req) {
      std::lock_guard l(obcy_m);
      obcy_odwiedzone.push_back(req.path);
      return do_ramki(html(strona("obca", "")));
    });
    obcy = std::make_unique<web::HttpServer>(obca);
    ASSERT_TRUE(obcy->bind("127.0.0.1", 0)) << obcy->error();
    obcy_thread = std::thread([this] { obcy->run(); });
    ASSERT_TRUE(eventually([&] { return obcy->running(); }));

    product::configure(product::TAMPILON, "1.1.0", std::filesystem::path(SOURCE_ROOT) / "narzedzia/tampilon");
    ds::ustawienia()._PRODUCT = &product::TAMPILON;
    ds::ustawienia()._VERSION = "1.1.0";
    ds::ustawienia().APP_NAME = "Tampilon";
    ds::ustawienia().PORT = server->port();
    ds::ustawienia().WINDOW = {1000, 700, {600, 400}};
  }
  void TearDown() override {
    okno::testing::ustaw_odpowiedz_dialogu({});
    {
      std::lock_guard l(wolna_m);
      wolna_zatrzymana = false;
    }
    wolna_cv.notify_all();
    if (obcy) {
      obcy->stop();
      obcy_thread.join();
    }
    server->stop();
    server_thread.join();
  }

  std::string obcy_url() const { return "http://127.0.0.1:" + std::to_string(obcy ? obcy->port() : 0); }
  std::vector<std::string> obcy_widzial() {
    std::lock_guard l(obcy_m);
    return obcy_odwiedzone;
  }

  // Drives the window `w` from another thread once `gotowa` (a script) is true in its page,
  // then closes it.
  std::thread kierowca(std::function<std::shared_ptr<okno::Window>()> okno, const std::string& gotowa,
                       const std::function<void(okno::Window&)>& body) {
    return std::thread([okno, gotowa, &body] {
      std::shared_ptr<okno::Window> w;
      if (!eventually([&] { return (w = okno()) != nullptr; }, std::chrono::seconds(30))) {
        ADD_FAILURE() << "no window";
        return;
      }
      const bool jest = czekaj_na_strone(*w, gotowa);
      EXPECT_TRUE(jest) << "the page never became ready";
      if (jest) {
        try {
          body(*w);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "failure while driving the window: " << e.what();
        }
      }
      w->close();
    });
  }

  static bool czekaj_na_strone(okno::Window& w, const std::string& gotowa) {
    return eventually(
        [&] {
          try {
            return w.run_js("return document.readyState === 'complete' && !!(" + gotowa + ")", 5) == true;
          } catch (...) {
            return false;
          }
        },
        std::chrono::seconds(60));
  }

  // Takes the page in `w` to `sciezka` of the local server and waits until it is there.
  static bool przejdz(okno::Window& w, const std::string& sciezka) {
    w.run_js("setTimeout(() => { location.href = " + Json(sciezka).dump() + "; }, 0); return 1");
    return czekaj_na_strone(w, "location.pathname === " + Json(sciezka).dump());
  }

  // Runs run_window on this thread while `body` drives the open window from another; closes
  // the window after `body`. The result of run_window.
  bool w_oknie(const std::function<void(okno::Window&)>& body) {
    auto poprzednie = ds::_biezace_okno();
    std::thread driver = kierowca(
        [poprzednie]() -> std::shared_ptr<okno::Window> {
          auto w = ds::_biezace_okno();
          return w != poprzednie ? w : nullptr;
        },
        "KM.desktop.available()", body);
    ds::Server wlasny;  // the window of this launch's own server: the counter watches it
    const bool wynik = ds::run_window(&wlasny);
    driver.join();
    return wynik;
  }

  // A bare toolkit window on `sciezka` of the local server with `most` as its bridge, driven
  // by `body` as in w_oknie. `do_przegladarki`: links leaving the page go to the browser.
  void w_oknie_toolkitu(std::shared_ptr<okno::Bridge> most, const std::string& sciezka, bool do_przegladarki,
                        const std::function<void(okno::Window&)>& body) {
    auto tk = okno::zaladuj_toolkit();
    ASSERT_NE(tk, nullptr);
    tk->settings(true, do_przegladarki);
    okno::WindowOptions o;
    o.title = "Tampilon";
    o.url = ds::url() + sciezka;
    o.js_api = std::move(most);
    o.width = 1000;
    o.height = 700;
    o.min_size = {600, 400};
    auto w = tk->create_window(o);
    std::thread driver = kierowca([w] { return w; }, "window.kalmeroOkno", body);
    tk->start({}, /*private_mode=*/true, {});
    driver.join();
  }

  static okno_test::Ekran* ekran_;
  IsolatedProfile profile;
  ds::testing::UstawieniaTestu ustawienia_testu;
  std::unique_ptr<web::HttpServer> server;
  std::thread server_thread;
  std::unique_ptr<web::HttpServer> obcy;
  std::thread obcy_thread;
  std::mutex obcy_m;
  std::vector<std::string> obcy_odwiedzone;
  // While set, the page "/wolna" does not answer.
  std::mutex wolna_m;
  std::condition_variable wolna_cv;
  bool wolna_zatrzymana = false;
  std::atomic<int> wolna_zapytania{0};
};
okno_test::Ekran* OknoWProcesie::ekran_ = nullptr;

// The size on screens of every kind: as wanted where it fits; scaled down to the room (less
// 16×64 for the frame) where not, the minimum kept where the room holds it and half the room
// where it does not.
TEST(OknoRozmiar, TheWindowFitsTheScreenAndCanStillShrink) {
  struct Przypadek {
    std::pair<int, int> obszar;
    okno::Rozmiar wynik;
  };
  for (const Przypadek& p : {
           Przypadek{{1920, 1080}, {{1500, 950}, {1100, 700}}},
           Przypadek{{1366, 768}, {{1350, 704}, {1100, 700}}},
           Przypadek{{1024, 600}, {{1008, 536}, {504, 268}}},
           Przypadek{{10, 10}, {{1500, 950}, {1100, 700}}},  // no usable work area: as wanted
       })
    EXPECT_EQ(okno::dopasuj_do_ekranu({1500, 950}, {1100, 700}, p.obszar), p.wynik) << p.obszar.first;
}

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

    // The menu by keys: F10 opens "Tampilon", Up wraps to its last entry "Zakończ", the next
    // Up skips the separator to "O programie".
    const auto ids = okno_test::czekaj_na_okna("Tampilon");
    ASSERT_EQ(ids.size(), 1u);
    sh("xdotool windowactivate --sync " + ids[0] + " 2>/dev/null; xdotool key F10; sleep 0.3; xdotool key Up; "
       "sleep 0.2; xdotool key Up; sleep 0.2; xdotool key Return");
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
  const auto odpowiedz = http("POST", ds::ustawienia().PORT, ds::TRASA_OKNA);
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

// After a save the message offers "Otwórz" (the file, with its default program) and "Pokaż w
// folderze" (the folder that holds it); the page cannot open any other file.
TEST_F(OknoWProcesie, WhatWasSavedOpensAndShowsFromTheMessage) {
  TempDir cel;
  const std::string plik = (cel / "Wizytówki — „maj”.pdf").string();
  okno::testing::ustaw_odpowiedz_dialogu([&](const okno::DialogOptions&) { return std::vector<std::string>{plik}; });
  Otwieracz otwieracz;
  w_oknie([&](okno::Window& w) {
    EXPECT_EQ(w.run_js("return await KM.desktop.open_saved(" + Json(plik).dump() + ")"), false) << "not saved yet";
    EXPECT_EQ(w.run_js("const s = await KM.desktop.save_url('/plik/wizytowki'); KM.zapisano(s); return s"), plik);
    EXPECT_EQ(w.run_js("return document.querySelector('#komunikaty .komunikat.ok pre').textContent"),
              "Zapisano: " + plik);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // painted before the picture
    okno_test::zrzut("okno-zapisano");
    const std::string przycisk = "document.querySelector('#komunikaty button[aria-label=\"%s\"]').click(); return 1";
    auto kliknij = [&](const std::string& etykieta) {
      std::string skrypt = przycisk;
      skrypt.replace(skrypt.find("%s"), 2, etykieta);
      w.run_js(skrypt);
    };
    // One after the other: the bridge answers each click on a thread of its own.
    kliknij("Otwórz „Wizytówki — „maj”.pdf”");
    EXPECT_TRUE(eventually([&] { return otwieracz.otwarte().size() == 1; }));
    kliknij("Pokaż w folderze „Wizytówki — „maj”.pdf”");
    EXPECT_TRUE(eventually([&] { return otwieracz.otwarte().size() == 2; }));
    EXPECT_EQ(w.run_js("return await KM.desktop.open_saved('/etc/passwd')"), false);
  });
  okno::testing::ustaw_odpowiedz_dialogu({});
  EXPECT_EQ(otwieracz.otwarte(),
            (std::vector<std::vector<std::string>>{{"xdg-open", plik}, {"xdg-open", cel.path().string()}}));
  EXPECT_EQ(read_file(plik), TRESC);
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

TEST_F(OknoWProcesie, BridgeAnswersOnlyTheTopFrameOfItsOwnPage) {
  auto most = std::make_shared<Zapisujacy>();
  w_oknie_toolkitu(most, "/ramki", true, [&](okno::Window& w) {
    ASSERT_TRUE(eventually([&] { return w.run_js("return Object.keys(raporty).length") == 3; }, std::chrono::seconds(30)))
        << w.run_js("return JSON.stringify(raporty)");
    const auto raporty = w.run_js("return raporty");
    for (const std::string ramka : {"data", "srcdoc", "obca"}) {
      EXPECT_EQ(raporty[ramka]["bezposrednio"], "odrzucono") << ramka;
      EXPECT_EQ(raporty[ramka]["most"], "undefined") << ramka;
    }
    // The top frame itself is answered; the frames' tries, made before, never arrived.
    EXPECT_EQ(w.run_js("return await kalmeroOkno.call('z-gory', [])"), "ok");
    EXPECT_EQ(most->lista(), std::vector<std::string>{"z-gory"});
  });
}

TEST_F(OknoWProcesie, PageOfAnotherOriginInTheTopFrameHasNoBridge) {
  auto most = std::make_shared<Zapisujacy>();
  // Links stay in the window here, so that another site can fill its top frame at all.
  w_oknie_toolkitu(most, "/ramki", false, [&](okno::Window& w) {
    auto idz = [&](const std::string& adres) {
      w.run_js("setTimeout(() => { location.href = " + Json(adres).dump() + "; }, 0); return 1");
    };
    idz(obcy_url() + "/strona");
    ASSERT_TRUE(czekaj_na_strone(w, "window.wynik"));
    EXPECT_EQ(w.run_js("return location.origin"), obcy_url());
    EXPECT_EQ(w.run_js("return wynik.bezposrednio"), "odrzucono");
    EXPECT_EQ(w.run_js("return wynik.most"), "undefined");
    idz(ds::url() + "/ramki");
    ASSERT_TRUE(czekaj_na_strone(w, "window.kalmeroOkno"));
    EXPECT_EQ(w.run_js("return await kalmeroOkno.call('z-powrotem', [])"), "ok");
    EXPECT_EQ(most->lista(), std::vector<std::string>{"z-powrotem"});
  });
}

TEST_F(OknoWProcesie, FramesAndScriptsNeverOpenTheBrowserOnlyAUsersClickDoes) {
  Otwieracz otwieracz;
  w_oknie_toolkitu(std::make_shared<Zapisujacy>(), "/linki", true, [&](okno::Window& w) {
    // A frame of another site loads in the page and opens nothing.
    ASSERT_TRUE(eventually([&] { return w.run_js("return window.ramka === true") == true; }));
    // A script sending the window to another site, or opening a new one, opens nothing either.
    w.run_js("window.open(" + Json(obcy_url() + "/nowe-okno").dump() + "); location.href = " +
             Json(obcy_url() + "/skrypt").dump() + "; return 1");
    ASSERT_TRUE(eventually([&] {
      auto v = obcy_widzial();
      return std::find(v.begin(), v.end(), "/skrypt") != v.end();
    }));
    EXPECT_TRUE(otwieracz.otwarte().empty());

    // The user's click on the link to the other site: the browser, and the page stays.
    const auto ids = okno_test::czekaj_na_okna("Tampilon");
    ASSERT_EQ(ids.size(), 1u);
    sh("xdotool windowactivate --sync " + ids[0] + " 2>/dev/null; xdotool mousemove --window " + ids[0] +
       " 300 300 click 1");
    ASSERT_TRUE(eventually([&] { return !otwieracz.otwarte().empty(); }));
    EXPECT_EQ(otwieracz.otwarte(), (std::vector<std::vector<std::string>>{{"xdg-open", obcy_url() + "/klik"}}));
    EXPECT_EQ(w.run_js("return location.href"), ds::url() + "/linki");
  });
}

TEST_F(OknoWProcesie, OpenerRulesHoldForThePage) {
  Otwieracz otwieracz;
  w_oknie([&](okno::Window& w) {
    EXPECT_EQ(w.run_js("return await KM.desktop.open_external('file:///etc/passwd')"), false);
    EXPECT_EQ(w.run_js("return await KM.desktop.reveal('/etc/passwd')"), false);
    EXPECT_EQ(w.run_js("return await KM.desktop.open_external('https://example.org/cennik')"), true);
  });
  EXPECT_EQ(otwieracz.otwarte(), (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.org/cennik"}}));
}

TEST_F(OknoWProcesie, DownloadsStartedByThePageGoThroughTheSaveDialog) {
  TempDir cel;
  std::mutex m;
  std::vector<okno::DialogOptions> pytania;
  std::vector<std::string> odpowiedz;
  okno::testing::ustaw_odpowiedz_dialogu([&](const okno::DialogOptions& o) {
    std::lock_guard l(m);
    pytania.push_back(o);
    return odpowiedz;
  });
  auto ile_pytan = [&] {
    std::lock_guard l(m);
    return pytania.size();
  };
  const auto downloads = profile.home() / "Downloads";
  w_oknie([&](okno::Window& w) {
    const std::string pobierz = R"(
      const a = document.createElement("a");
      a.download = NAZWA;
      a.href = "data:application/octet-stream,zawartosc";
      document.body.append(a);
      a.click();
      a.remove();
      return 1;)";
    auto pobierz_jako = [&](const std::string& nazwa) {
      std::string js = pobierz;
      js.replace(js.find("NAZWA"), 5, Json(nazwa).dump());
      w.run_js(js);
    };
    {
      std::lock_guard l(m);
      odpowiedz = {(cel / "zapisany.desktop").string()};
    }
    pobierz_jako("evil.desktop");
    ASSERT_TRUE(eventually([&] { return ile_pytan() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return read_file(cel / "zapisany.desktop") == "zawartosc"; }));

    {
      std::lock_guard l(m);
      odpowiedz = {};  // cancelled
    }
    pobierz_jako("anulowany.txt");
    ASSERT_TRUE(eventually([&] { return ile_pytan() == 2; }, std::chrono::seconds(30)));

    // A download of the program's own server, by a navigation of the page.
    w.run_js("setTimeout(() => { location.href = '/plik/wizytowki'; }, 0); return 1");
    ASSERT_TRUE(eventually([&] { return ile_pytan() == 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(w.run_js("return location.pathname"), "/") << "the page stays";
  });
  std::lock_guard l(m);
  ASSERT_EQ(pytania.size(), 3u);
  for (const auto& o : pytania) {
    EXPECT_EQ(o.kind, okno::DialogKind::SAVE);
    EXPECT_EQ(o.directory, downloads.string());
  }
  EXPECT_EQ(pytania[0].save_filename, "evil.desktop");
  EXPECT_EQ(pytania[1].save_filename, "anulowany.txt");
  EXPECT_EQ(pytania[2].save_filename, "Wizytówki.pdf");
  EXPECT_TRUE(std::filesystem::is_empty(downloads)) << "nothing is saved without the user's choice";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cel.path()), {}), 1);
}

TEST_F(OknoWProcesie, DeadWebProcessIsNoticedAndThePageLoadedAgain) {
  w_oknie([&](okno::Window& w) {
    w.run_js("window.znacznik = 1; return 1");
    const auto procesy = procesy_stron();
    ASSERT_FALSE(procesy.empty());
    for (pid_t p : procesy) ::kill(p, SIGKILL);
    EXPECT_TRUE(czekaj_na_strone(w, "window.znacznik === undefined && KM.desktop.available()"));
    EXPECT_NE(read_file(profile.log()).find("Proces strony w oknie przerwał pracę (awaria) – wczytuję stronę ponownie."),
              std::string::npos)
        << read_file(profile.log());
    EXPECT_EQ(w.komunikat(), "");
  });
}

TEST_F(OknoWProcesie, WebProcessDyingAgainBeforeThePageIsBackGetsAMessageAndF5Recovers) {
  w_oknie([&](okno::Window& w) {
    ASSERT_TRUE(przejdz(w, "/wolna"));
    {
      std::lock_guard l(wolna_m);
      wolna_zatrzymana = true;
    }
    const int zapytania = wolna_zapytania;
    const auto pierwsze = procesy_stron();
    for (pid_t p : pierwsze) ::kill(p, SIGKILL);
    // The page is being loaded again and waits for the server: kill its new web process
    // (once it asks for the page: a process killed while it starts takes the window's
    // process with it, inside the web view's library).
    ASSERT_TRUE(eventually([&] { return wolna_zapytania > zapytania; }, std::chrono::seconds(30)));
    std::set<pid_t> drugie;
    ASSERT_TRUE(eventually([&] {
      drugie.clear();
      for (pid_t p : procesy_stron())
        if (!pierwsze.count(p)) drugie.insert(p);
      return !drugie.empty();
    }));
    for (pid_t p : drugie) ::kill(p, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !w.komunikat().empty(); })) << read_file(profile.log());
    EXPECT_EQ(w.komunikat(),
              "Strona programu przestała działać i nie udało się jej wczytać ponownie. Wybierz „Wczytaj ponownie” "
              "albo zamknij okno i uruchom program jeszcze raz.");
    EXPECT_NE(read_file(profile.log()).find("Proces strony w oknie znów przerwał pracę"), std::string::npos);
    okno_test::zrzut("okno-po-awarii");

    {
      std::lock_guard l(wolna_m);
      wolna_zatrzymana = false;
    }
    wolna_cv.notify_all();
    const auto ids = okno_test::czekaj_na_okna("Tampilon");
    ASSERT_EQ(ids.size(), 1u);
    sh("xdotool windowactivate --sync " + ids[0] + " 2>/dev/null; xdotool key F5");
    EXPECT_TRUE(czekaj_na_strone(w, "location.pathname === '/wolna'"));
    EXPECT_TRUE(eventually([&] { return w.komunikat().empty(); }));
  });
}

TEST_F(OknoWProcesie, KeysReloadZoomAndQuitAsTheMenuDoes) {
  const bool wynik = w_oknie([&](okno::Window& w) {
    const auto ids = okno_test::czekaj_na_okna("Tampilon");
    ASSERT_EQ(ids.size(), 1u);
    auto klawisze = [&](const std::string& k) {
      sh("xdotool windowactivate --sync " + ids[0] + " 2>/dev/null; xdotool key " + k);
    };
    for (const std::string k : {"F5", "ctrl+r"}) {
      w.run_js("window.znacznik = 1; return 1");
      klawisze(k);
      EXPECT_TRUE(czekaj_na_strone(w, "window.znacznik === undefined && KM.desktop.available()")) << k;
    }
    // Zoom: a larger page shows fewer CSS pixels across the same window.
    const int szerokosc = w.run_js("return innerWidth").get<int>();
    klawisze("ctrl+plus");
    EXPECT_TRUE(eventually([&] { return w.run_js("return innerWidth").get<int>() < szerokosc; }));
    klawisze("ctrl+0");
    EXPECT_TRUE(eventually([&] { return w.run_js("return innerWidth").get<int>() == szerokosc; }));
    klawisze("ctrl+minus");
    EXPECT_TRUE(eventually([&] { return w.run_js("return innerWidth").get<int>() > szerokosc; }));
    // F1: the help screen, from the menu's "Pomoc".
    klawisze("F1");
    EXPECT_TRUE(eventually([&] {
      return w.run_js("return location.hash === '#pomoc' && !document.getElementById('pomoc').hidden") == true;
    }));
    // Ctrl+Q closes the window as closing it does.
    klawisze("ctrl+q");
    EXPECT_TRUE(eventually([&] { return w.closed(); }));
  });
  EXPECT_TRUE(wynik);
  EXPECT_FALSE(std::filesystem::exists(ds::_window_flag_path())) << "an orderly close";
}

}  // namespace
