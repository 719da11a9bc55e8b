// The native window: its start in twelve steps, the application menu, the program's icon and
// the failure counter that sends the program to the browser after two crashes in a row.
#include <climits>
#include <fstream>
#include <sstream>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/api.hpp"
#include "kalmero_core/desktop_shell/okno.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/blokada.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::desktop_shell {

namespace fs = std::filesystem;

namespace {

// The window outlives run_window: the show-window callback keeps pointing at it, and a
// closed window answers it with a failure instead of a dangling pointer.
std::shared_ptr<okno::Window> g_okno;
std::mutex g_okno_mutex;
std::atomic<bool> g_okno_otwarte{false};

// Which windows the failure counter watches: only a window over this launch's own server.
// Windows that second launches open over an instance in the browser mode are left out: several
// of them may be open at once, each takes down nothing but itself, and the instance's user
// keeps the browser. A counted window holds a shared lock on the counter's companion file and
// at its end clears the counter only when no other counted window holds that lock (two
// instances sharing a support folder through explicit ports); otherwise it takes back its own
// count.
class LicznikOkna {
 public:
  explicit LicznikOkna(bool liczony) {
    if (!liczony) return;
    blokada_.emplace(support_dir() / "okno-natywne.blokada", 0600);
    if (blokada_->otwarta()) blokada_->zajmij(platform::BlokadaPliku::Rodzaj::wspolna, true);
    _window_fail_bump(_window_fails() + 1);
  }
  ~LicznikOkna() {
    if (!blokada_) return;
    if (!blokada_->otwarta() || blokada_->zajmij(platform::BlokadaPliku::Rodzaj::wylaczna, false) == 0) {
      _window_fail_clear();
    } else {
      _window_fail_bump(std::max(0, _window_fails() - 1));  // this one ended in order; the other is still open
    }
  }
  LicznikOkna(const LicznikOkna&) = delete;
  LicznikOkna& operator=(const LicznikOkna&) = delete;

 private:
  std::optional<platform::BlokadaPliku> blokada_;  // held by a counted window alone
};

std::string _zmienna_danych() {
  return ustawienia()._PRODUCT ? platform::getenv(ustawienia()._PRODUCT->env_name("DATA")).value_or("") : "";
}


}  // namespace

fs::path _window_flag_path() { return support_dir() / "okno-natywne.stan"; }

int _window_fails() {
  try {
    std::ifstream in(_window_flag_path(), std::ios::binary);
    if (!in) return 0;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string tekst = ss.str();
    if (!tekst::poprawne_utf8(tekst)) return 0;
    const std::string t = tekst::przytnij(tekst);
    auto bar = t.find('|');
    if (bar == std::string::npos || t.substr(0, bar) != local_version()) return 0;
    const auto ile = tekst::liczba_calkowita(t.substr(bar + 1)).value_or(0);
    return static_cast<int>(std::clamp<long long>(ile, INT_MIN, INT_MAX));
  } catch (...) {
    return 0;
  }
}

void _window_fail_bump(int ile) {
  try {
    std::error_code ec;
    platform::zapisz_trwale(_window_flag_path(), local_version() + "|" + std::to_string(ile), ec);
  } catch (...) {
  }
}

void _window_fail_clear() {
  try {
    std::error_code ec;
    fs::remove(_window_flag_path(), ec);
  } catch (...) {
  }
}

bool okno_zawodzi() {
  if (_window_fails() < _WINDOW_FAILS_MAX) return false;
  _log("Okno natywne " + std::to_string(_WINDOW_FAILS_MAX) +
       " razy z rzędu przerwało pracę na tym komputerze – otwieram program w przeglądarce. Żeby spróbować "
       "ponownie, skasuj plik: " +
       tekst::utf8(_window_flag_path()));
  return true;
}

std::string icon_path() {
  try {
    fs::path root;
    try {
      root = product::app_root();
    } catch (...) {
    }
    if (root.empty()) root = base_dir();
    std::vector<fs::path> kandydaci;
    try {
      std::vector<fs::path> wpisy;
      for (const auto& e : fs::directory_iterator(root)) wpisy.push_back(e.path());
      std::sort(wpisy.begin(), wpisy.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
      });
      for (const auto& app : wpisy) {
        const std::string nazwa = tekst::utf8(app.filename());
        if (nazwa.size() < 4 || nazwa.compare(nazwa.size() - 4, 4, ".app") != 0) continue;
        const fs::path zasoby = app / "Contents" / "Resources";
        std::error_code ec;
        if (!fs::is_directory(zasoby, ec)) continue;
        std::vector<fs::path> ikony;
        for (const auto& e : fs::directory_iterator(zasoby)) {
          const std::string n = tekst::utf8(e.path().filename());
          if (n.size() >= 5 && n.compare(n.size() - 5, 5, ".icns") == 0) ikony.push_back(e.path());
        }
        std::sort(ikony.begin(), ikony.end(), [](const fs::path& a, const fs::path& b) {
          return a.filename().native() < b.filename().native();
        });
        kandydaci.insert(kandydaci.end(), ikony.begin(), ikony.end());
      }
    } catch (...) {  // a folder that cannot be listed only cuts the bundle scan short
    }
    kandydaci.push_back(root / "static" / "img" / "app-icon.png");
    kandydaci.push_back(root / "static" / "img" / "favicon.png");
    for (const auto& k : kandydaci) {
      std::error_code ec;
      if (fs::is_regular_file(k, ec)) return tekst::utf8(k);
    }
  } catch (...) {
  }
  return "";
}

void set_dock_identity() {
  if (platform::system() != platform::System::macos) return;
  try {
    okno::ustaw_tozsamosc_docka(ustawienia().APP_NAME, icon_path());
  } catch (...) {
  }
}

void open_browser() { platform::open_in_browser(url()); }

void show_data() {
  try {
    Api().reveal(_zmienna_danych());
  } catch (...) {
  }
}

void show_log() {
  try {
    Api().reveal(tekst::utf8(log_path().parent_path()));
  } catch (...) {
  }
}

void about(okno::Window& win) {
  try {
    const std::string tekst = ustawienia().APP_NAME + " " + local_version() + "\n\nDane: " + _zmienna_danych() +
                              "\nLog: " + tekst::utf8(log_path());
    const std::string literal = Json(tekst).dump(-1, ' ', true, Json::error_handler_t::replace);
    win.evaluate_js("window.KM && KM.info ? KM.info(" + literal + ") : console.log(" + literal + ")");
  } catch (...) {
  }
}

// The page's help screen.
static void pomoc(okno::Window& win) {
  try {
    win.evaluate_js("location.hash = '#pomoc'");
  } catch (...) {
  }
}

// The program's menu, then the page's: each entry with its keys, as a desktop program has them.
static std::vector<okno::Menu> _menu_okna(okno::Window* w) {
  using okno::MenuItem;
  return {{ustawienia().APP_NAME,
           {{"Otwórz w przeglądarce", open_browser},
            MenuItem::separator(),
            {"Pokaż folder danych", show_data},
            {"Pokaż logi", show_log},
            MenuItem::separator(),
            {"Pomoc", [w] { pomoc(*w); }, {"F1"}},
            {"O programie", [w] { about(*w); }},
            MenuItem::separator(),
            {"Zakończ", [w] { w->close(); }, {"<Control>q"}}}},
          {"Widok",
           {{"Odśwież", [w] { w->reload(); }, {"F5", "<Control>r"}},
            MenuItem::separator(),
            {"Powiększ", [w] { w->zoom(1); }, {"<Control>plus", "<Control>equal", "<Control>KP_Add"}},
            {"Pomniejsz", [w] { w->zoom(-1); }, {"<Control>minus", "<Control>KP_Subtract"}},
            {"Rzeczywisty rozmiar", [w] { w->zoom(0); }, {"<Control>0", "<Control>KP_0"}}}}};
}

std::shared_ptr<okno::Window> _biezace_okno() {
  std::lock_guard lock(g_okno_mutex);
  return g_okno;
}

bool okno_otwarte() { return g_okno_otwarte; }

bool run_window(Server* server) {
  std::unique_ptr<okno::Toolkit> toolkit;
  try {
    toolkit = okno::zaladuj_toolkit();
  } catch (...) {
  }
  if (!toolkit) return false;

  auto api = std::make_shared<Api>();
  try {
    toolkit->settings(/*allow_downloads=*/true, /*open_external_links_in_browser=*/true);
  } catch (...) {
  }
  okno::WindowOptions o;
  o.title = ustawienia().APP_NAME;
  o.url = url();
  o.js_api = api;
  o.width = ustawienia().WINDOW.width;
  o.height = ustawienia().WINDOW.height;
  o.min_size = ustawienia().WINDOW.min_size;
  o.text_select = true;
  o.confirm_close = false;
  o.icon = icon_path();
  auto win = toolkit->create_window(o);
  {
    std::lock_guard lock(g_okno_mutex);
    g_okno = win;
  }
  api->window = win;
  _ustaw_pokazywanie(win.get());

  const std::vector<okno::Menu> menu = _menu_okna(win.get());
  set_dock_identity();

  // An interrupt closes the window as if the user had (the close waits for the loop to run).
  przechwyc_przerwania();
  const int reakcja = przy_zakonczeniu([win] { win->close(); });
  if (prosby_o_zakonczenie() > 0) {  // asked to end before the window showed
    bez_reakcji(reakcja);
    return true;
  }
  LicznikOkna licznik(server != nullptr);
  g_okno_otwarte = true;
  bool ok = true;
  try {
    const std::string backend = platform::system() == platform::System::windows ? "edgechromium" : "";
    toolkit->start(menu, /*private_mode=*/false, support_dir() / "webview", backend);
  } catch (const std::exception& e) {
    _log(toolkit->name() + " nie wystartował: " + e.what());
    ok = false;
  }
  g_okno_otwarte = false;
  bez_reakcji(reakcja);
  return ok;
}

}  // namespace kalmero_core::desktop_shell
