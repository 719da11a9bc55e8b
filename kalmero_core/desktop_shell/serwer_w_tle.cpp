// The background server, the health probe and the show-window route between two launches.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/detail.hpp"
#include "kalmero_core/desktop_shell/testing.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/store/koniec.hpp"

namespace kalmero_core::desktop_shell {

namespace {
std::mutex g_pokaz_mutex;
std::condition_variable g_pokaz_cv;  // the callback installed, or no window to come
std::function<void()> g_pokaz_okno;  // _pokaz_okno: installed by the window, called by a worker
bool g_okno_w_drodze = false;        // this launch is going to open its window
std::vector<std::function<void(int)>> g_zatrzymania;  // the hosted application's background work
std::vector<std::function<void()>> g_po_starcie;      // and what it begins once the server answers

bool _z_tego_komputera(const web::Request& req) {
  const std::string& klient = req.remote_addr;
  return klient == "127.0.0.1" || klient == "::1" || klient == "localhost";
}

// The refusals of the control routes: `ok` and `powod` for a second launch, `detail` for a
// page that shows it to the user.
web::Response _odmowa(int status, const char* detail, const char* powod = nullptr) {
  Json odp = {{"ok", false}};
  if (powod) odp["powod"] = powod;
  odp["detail"] = detail;
  return web::Response::json(odp, status);
}

const char* const TYLKO_NA_TYM_KOMPUTERZE =
    "Tę czynność można wykonać tylko na komputerze, na którym program działa.";

// The callback; while the launch's window is still on its way, waits for it at most `czas`
// (a second launch started together with this one asks before the window exists).
std::function<void()> _pokaz_okno(std::chrono::milliseconds czas = std::chrono::milliseconds(0)) {
  std::unique_lock lock(g_pokaz_mutex);
  g_pokaz_cv.wait_for(lock, czas, [] { return g_pokaz_okno || !g_okno_w_drodze; });
  return g_pokaz_okno;
}
}  // namespace

std::string url() { return "http://127.0.0.1:" + std::to_string(ustawienia().PORT); }

std::optional<Json> alive(double timeout, std::optional<int> port) {
  auto r = web::_lokalnie("GET", "127.0.0.1", port.value_or(ustawienia().PORT), "/api/health", timeout);
  if (!r || r->status < 200 || r->status > 299) return std::nullopt;
  auto j = parse_json(r->body);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

bool popros_o_okno(double timeout) {
  auto r = web::_lokalnie("POST", "127.0.0.1", ustawienia().PORT, TRASA_OKNA, timeout);
  if (!r || r->status < 200 || r->status > 299) return false;
  auto j = parse_json(r->body);
  return j && j->is_object() && j->value("ok", Json(false)) == Json(true);
}

void testing::ustaw_pokazywanie(std::function<void()> fn) {
  {
    std::lock_guard lock(g_pokaz_mutex);
    g_pokaz_okno = std::move(fn);
  }
  g_pokaz_cv.notify_all();
}

void _zapowiedz_okno(bool w_drodze) {
  {
    std::lock_guard lock(g_pokaz_mutex);
    g_okno_w_drodze = w_drodze;
  }
  g_pokaz_cv.notify_all();
}

void _ustaw_pokazywanie(OknoDoPokazania* win) {
  testing::ustaw_pokazywanie([win] {
    win->restore();
    win->show();
    try {
      win->set_on_top(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      win->set_on_top(false);
    } catch (...) {
    }
  });
}

void dodaj_trase_okna(web::App& app) {
  app.insert_route_front("POST", TRASA_OKNA, [](const web::Request& req) {
    if (!_z_tego_komputera(req)) return _odmowa(403, TYLKO_NA_TYM_KOMPUTERZE);
    auto pokaz = _pokaz_okno(CZEKANIE_NA_OKNO);
    if (!pokaz) return _odmowa(409, "Program nie ma teraz otwartego okna.", "brak okna");
    try {
      pokaz();
    } catch (const std::exception& e) {
      _log("Nie udało się pokazać okna na prośbę drugiego uruchomienia: " + detail::opis_bledu(e));
      return _odmowa(409, "Nie udało się pokazać okna programu. Spróbuj jeszcze raz.");
    }
    return web::Response::json({{"ok", true}});
  });
}

void dodaj_trase_zakonczenia(web::App& app) {
  app.insert_route_front("POST", TRASA_ZAKONCZENIA, [](const web::Request& req) {
    if (!_z_tego_komputera(req)) return _odmowa(403, TYLKO_NA_TYM_KOMPUTERZE);
    // A native window ends the program by being closed; the route serves the browser mode.
    if (okno_otwarte()) return _odmowa(409, "Program działa w swoim oknie: zamknij to okno, aby zakończyć program.", "okno");
    popros_o_zakonczenie();
    return web::Response::json({{"ok", true}});
  });
}

void dodaj_trase_ponownego_uruchomienia(web::App& app, Server& server) {
  app.insert_route_front("POST", TRASA_PONOWNEGO_URUCHOMIENIA, [serwer = &server](const web::Request& req) {
    if (!_z_tego_komputera(req)) return _odmowa(403, TYLKO_NA_TYM_KOMPUTERZE);
    if (!serwer->uruchom_ponownie())
      return _odmowa(409, "Program właśnie uruchamia się ponownie albo kończy pracę. Poczekaj chwilę.", "w toku");
    return web::Response::json({{"ok", true}});
  });
}

void przy_zatrzymaniu_serwera(std::function<void(int)> zatrzymaj) {
  std::lock_guard lock(g_pokaz_mutex);
  g_zatrzymania.push_back(std::move(zatrzymaj));
}

void gdy_serwer_odpowiada(std::function<void()> praca) {
  std::lock_guard lock(g_pokaz_mutex);
  g_po_starcie.push_back(std::move(praca));
}

Server::Server() = default;

Server::~Server() {
  _dokoncz_ponowne_uruchomienie();
  // A thread that did not end in time runs on with the process; its server must outlive it.
  if (thread_ && thread_->joinable()) {
    if (stan_->running) {
      thread_->detach();
      (void)server_.release();
    } else {
      thread_->join();
    }
  }
}

bool Server::thread_alive() const { return stan_->running || stan_->restartuje; }

std::optional<std::string> Server::error() const {
  std::lock_guard lock(stan_->mutex);
  return stan_->error;
}

bool Server::start() {
  app_ = zaladuj_aplikacje(ustawienia().APP_MODULE);
  dodaj_trase_okna(*app_);
  dodaj_trase_zakonczenia(*app_);
  dodaj_trase_ponownego_uruchomienia(*app_, *this);
  dodaj_trasy_dostepu(*app_);
  if (auto blad = _nowy_serwer()) {
    std::lock_guard lock(stan_->mutex);
    stan_->error = std::move(blad);
    return alive().has_value();
  }
  return _obsluguj();
}

std::optional<std::string> Server::_nowy_serwer() {
  wpusc_z_sieci(*app_);  // a server that listens on the network needs the key
  server_ = std::make_unique<web::HttpServer>(app_);
  // Bound here, before the thread: the first readiness probe then waits in the listening
  // queue instead of being refused and sleeping a quarter of a second.
  if (server_->bind(ustawienia().HOST, ustawienia().PORT)) return std::nullopt;
  return "std::system_error: " + server_->error();
}

bool Server::_obsluguj() {
  stan_->running = true;
  thread_ = std::make_unique<std::thread>([stan = stan_, srv = server_.get()] {
    platform::nazwij_watek("kalmero-server");
    std::optional<std::string> blad;
    try {
      if (!srv->run()) blad = "std::system_error: " + srv->error();
    } catch (const std::exception& e) {
      blad = detail::opis_bledu(e);
    }
    if (blad) {
      std::lock_guard lock(stan->mutex);
      stan->error = blad;
    }
    stan->running = false;
  });

  // A request to end (an interrupt) cuts the wait short; the launcher then stops in order.
  for (int i = 0; i < 240; ++i) {
    auto odp = alive(0.5);
    if ((odp && !odp->empty()) || !stan_->running) break;
    if (czekaj_na_zakonczenie(std::chrono::milliseconds(250))) break;
  }
  if (!alive()) return false;
  std::vector<std::function<void()>> po_starcie;
  {
    std::lock_guard lock(g_pokaz_mutex);
    po_starcie.swap(g_po_starcie);
  }
  for (const auto& praca : po_starcie) {
    try {
      praca();
    } catch (...) {
    }
  }
  return true;
}

void Server::_zatrzymaj_http(int prosby) {
  if (server_) server_->stop();
  if (thread_ && thread_->joinable()) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stan_->running && std::chrono::steady_clock::now() < end) {
      if (czekaj_na_zakonczenie(std::chrono::milliseconds(10), prosby + 1)) break;
    }
    if (!stan_->running) thread_->join();
  }
}

void Server::stop() {
  // A restart under way ends first (its server is then the one stopped here).
  _dokoncz_ponowne_uruchomienie();
  // A request to end that comes during the stop (a second interrupt) shortens the waits.
  const int prosby = prosby_o_zakonczenie();
  _zatrzymaj_http(prosby);
  if (!app_) return;
  std::vector<std::function<void(int)>> zatrzymania;
  {
    std::lock_guard lock(g_pokaz_mutex);
    zatrzymania.swap(g_zatrzymania);
  }
  for (const auto& z : zatrzymania) {
    try {
      z(prosby);
    } catch (...) {
    }
  }
  // The application's work has ended: the database's log is folded in now, for the process
  // ends without running destructors.
  store::zamknij_baze();
}

}  // namespace kalmero_core::desktop_shell
