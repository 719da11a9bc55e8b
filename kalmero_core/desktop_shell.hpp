// The desktop shell: the launcher's start-up sequence, the port choice, the background server
// with the local control routes between two launches, the native window and its script
// bridge, and the registry through which the hosted application is found by name.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kalmero_core/product.hpp"
#include "kalmero_core/web.hpp"

namespace kalmero_core::desktop_shell {

// ---- Module settings: one set per process. `main` writes them on the main thread before any
// other thread exists (`setup_env` fills an empty HOST); after that only `main` changes PORT,
// to the port it chose, and a restart of the server HOST, while no server thread runs. Tests
// change them under `testing::UstawieniaTestu`.
struct Ustawienia {
  std::string APP_NAME = "Kalmero";            // the product's short name
  int PORT = 8765;                             // the product's port, then the one chosen
  std::string HOST;                            // the product's HOST variable; setup_env fills it
  product::WindowGeometry WINDOW{};            // a copy of the product's window geometry
  std::string APP_MODULE = "app.main";         // the hosted application's name
  const product::Product* _PRODUCT = nullptr;  // absent until `main`
  std::string _VERSION = "?";
  // The host the product's HOST variable gave (resolved), "" when none: then the network flag
  // decides HOST, at the start and at a restart of the server (`host_wedlug_ustawien`).
  std::string host_podany;
};
Ustawienia& ustawienia();

inline constexpr std::uintmax_t DZIENNIK_MAKS = 5'242'880;
inline constexpr const char* TRASA_OKNA = "/api/okno/pokaz";
inline constexpr const char* TRASA_ZAKONCZENIA = "/api/zakoncz";
inline constexpr const char* TRASA_DOSTEPU = "/api/dostep-z-sieci";
inline constexpr const char* TRASA_PONOWNEGO_URUCHOMIENIA = "/api/uruchom-ponownie";

// ---- Hosted applications, found by name. Loading one is calling its factory.
using AppFactory = std::function<std::shared_ptr<web::App>()>;
// Registers a factory under `name` (done by the tool's application at static initialisation).
bool zarejestruj_aplikacje(const std::string& name, AppFactory factory);
// Loads the application registered as `name`; throws std::runtime_error when there is none.
std::shared_ptr<web::App> zaladuj_aplikacje(const std::string& name);

// ---- Launcher (start-up and fallback)
// The start-up sequence; returns the exit status. `product` absent: status 1 at once.
int main(const product::Product* product, const std::string& app_module = "app.main",
         const std::string& version = "?");
// The program's command line (without the program's name): "--help" prints the usage and
// "--version" the version, both with status 0; anything else prints the usage to standard
// error with status 2. Absent when there are no arguments: the program starts.
std::optional<int> wiersz_polecen(const product::Product& product, const std::string& version,
                                  const std::vector<std::string>& args);
std::string uzycie(const product::Product& product);
void setup_env();
// The folder that holds the tool's application package and interface files.
std::filesystem::path base_dir();
// Set by the entry: the tool's own root folder (used outside the packaged build).
void ustaw_katalog_narzedzia(const std::filesystem::path& root);
// The support folder, created with its parents when missing.
std::filesystem::path support_dir();
// The product log's path (its folder is created).
std::filesystem::path log_path();
// Where error records really go: the product log when standard error writes into it, the
// file standard error was sent to in a run from a console, or "" for a terminal or a pipe.
std::string miejsce_rekordow();
std::string local_version();
// True when the file was larger than `maks` and was renamed to "{sciezka}.1".
bool obroc_dziennik(const std::filesystem::path& sciezka, std::uintmax_t maks = DZIENNIK_MAKS);
// Appends one whole line to the product log; never fails.
void _log(const std::string& msg);

class Server;
void run_browser_fallback(Server* server);
void error_dialog(const std::string& msg);

// ---- Requests to end the program: SIGINT, SIGTERM and the stop route
// Installs the SIGINT and SIGTERM handlers once; from then on an interrupt is a request to
// end in order, never the end of the process.
void przechwyc_przerwania();
// A request to end in order, as an interrupt makes one (the stop route).
void popros_o_zakonczenie();
// How many requests to end (interrupts included) came so far.
int prosby_o_zakonczenie();
// Waits at most `czas` until at least `ile` requests came; true when they did.
bool czekaj_na_zakonczenie(std::chrono::milliseconds czas, int ile = 1);
// Runs `reakcja` at every later request, on a thread of the module's own (never in the signal
// handler); the result identifies it for `bez_reakcji`.
int przy_zakonczeniu(std::function<void()> reakcja);
void bez_reakcji(int id);
// Work the hosted application runs in the background, stopped by `Server::stop` after the
// HTTP server: each function asks its work to end and waits for it, within its own bound and
// only while no more requests to end came than the count it is given (the count when the stop
// began).
void przy_zatrzymaniu_serwera(std::function<void(int)> zatrzymaj);
// Work the hosted application begins once the server answers (`Server::start` has had the
// health answer), so that nothing it does delays the first answer; run on the thread that
// starts the server, so it should only wake the work up.
void gdy_serwer_odpowiada(std::function<void()> praca);

// ---- Port choice
struct WyborPortu {
  int port;
  bool dziala;     // this product's instance of this account answers there
  bool zapamietaj; // a newly found spare port, to be saved
  bool operator==(const WyborPortu&) const = default;
};
WyborPortu wybierz_port(int domyslny, bool jawny, std::optional<int> zapisany,
                        const std::function<std::optional<Json>(int)>& zyje,
                        const std::function<bool(int)>& zajety, int zakres = 20);
bool _port_zajety(int port);
std::filesystem::path _plik_portu();
std::optional<int> _zapisany_port();
int _ustal_port(bool jawny);
// Whether the health answer `odp` from `port` is this product's instance of this account: the
// same account mark (a missing mark counts as ours) and the same product (a missing product
// only on the base port `domyslny`).
bool _nasza_instancja(const Json& odp, int port, int domyslny);

// ---- Background server and local control routes
std::string url();
// The health answer of the instance on PORT (or on `port`), absent when none answered.
std::optional<Json> alive(double timeout = 1.5, std::optional<int> port = std::nullopt);
void dodaj_trase_okna(web::App& app);
// The stop route of the browser mode: POST, this computer only; 200 {"ok": true} and the
// program ends in order, or 409 {"ok": false, "powod": "okno"} while a native window shows.
void dodaj_trase_zakonczenia(web::App& app);
// The restart route of the network setting: POST, this computer only; 200 {"ok": true} and
// `server` serves again on the address the setting gives (`Server::uruchom_ponownie`), or 409
// {"ok": false, "powod": "w toku"} while a restart or the end is under way.
void dodaj_trase_ponownego_uruchomienia(web::App& app, Server& server);
// The address the server would listen on if it started now: the host given in the product's
// HOST variable as it is, else "0.0.0.0" with the network flag in the data folder and
// "127.0.0.1" without it.
std::string host_wedlug_ustawien();
bool popros_o_okno(double timeout = 3.0);
// Other machines of the network get in with the access key only (made here when the server
// listens on the network and none exists yet).
void wpusc_z_sieci(web::App& app);
// GET TRASA_DOSTEPU: for this computer whether the server listens on the network now and the
// addresses, key included, under which other machines reach it; for another machine only
// {"ten_komputer": false}. POST TRASA_DOSTEPU + "/nowy-klucz" (this computer only): a new key.
void dodaj_trasy_dostepu(web::App& app);

class Server {
 public:
  Server();
  ~Server();
  // Loads the hosted application, serves it on HOST:PORT in the thread "kalmero-server",
  // and waits until it answers. True when it does.
  bool start();
  void stop();
  // True while the server runs, a restart included.
  bool thread_alive() const;
  // The failure that ended the server's run, as "{type}: {message}"; absent when none.
  std::optional<std::string> error() const;
  // Serves the same application again on the address the network setting gives now
  // (`host_wedlug_ustawien`) and the same port, on a thread of its own: the answers being made
  // are sent, the HTTP server stops, and a new one listens; the application, its data and its
  // background work go on untouched, and an open native window reloads its page once the
  // server answers. False (nothing done) while a restart or the stop is under way.
  bool uruchom_ponownie();
  // Why the last restart failed (the server then no longer runs and the window is closed);
  // absent when none failed.
  std::optional<std::string> blad_ponownego_uruchomienia() const;

 private:
  // Shared with the server's thread, which may outlive this object (it ends with the process).
  struct Stan {
    std::atomic<bool> running{false};
    std::atomic<bool> restartuje{false};
    std::mutex mutex;
    std::optional<std::string> error;
    std::optional<std::string> blad_restartu;
  };
  // A new HTTP server for the application, bound to HOST:PORT; absent, or the failure to bind.
  std::optional<std::string> _nowy_serwer();
  // Runs the bound server on its thread and waits until it answers.
  bool _obsluguj();
  void _zatrzymaj_http(int prosby);
  void _uruchom_ponownie();
  // No restart from now on; waits for the one under way.
  void _dokoncz_ponowne_uruchomienie();
  std::shared_ptr<web::App> app_;
  std::unique_ptr<web::HttpServer> server_;
  std::unique_ptr<std::thread> thread_;
  std::shared_ptr<Stan> stan_ = std::make_shared<Stan>();
  std::mutex restart_mutex_;
  std::thread restart_;
  bool konczy_ = false;  // the stop began: no restart any more
};

// The window operations the show-window callback needs; the native window implements them.
struct OknoDoPokazania {
  virtual ~OknoDoPokazania() = default;
  virtual void restore() = 0;
  virtual void show() = 0;
  virtual void set_on_top(bool on) = 0;
};
// Installs the show-window callback for `win` (restore, show, on top for 0.2 s).
void _ustaw_pokazywanie(OknoDoPokazania* win);
// True from the server's start while this launch is going to open its native window, false once
// it will not (the browser, a failed start, the window's end): while it is true and no callback
// is installed yet, the show-window route waits up to CZEKANIE_NA_OKNO for the callback.
void _zapowiedz_okno(bool w_drodze);
inline constexpr std::chrono::milliseconds CZEKANIE_NA_OKNO{5000};
// How long a second launch waits for the show-window answer: longer than the route's wait.
inline constexpr double CZAS_PROSBY_O_OKNO = 8.0;

// ---- Native window
// Runs the native window until the user closes it: true then; false when no window can be
// had here (the launcher then uses the browser).
bool run_window(Server* server);
// True while this process's native window shows (its event loop runs).
bool okno_otwarte();
// The failure-count gate of `main`: true when the native window failed too often here (and
// the gate's log line was written).
bool okno_zawodzi();

// ---- Native window: the failure counter, the menu and the program's icon
namespace okno { class Window; }
// Launches in a row whose native window did not end in order; 2 or more sends to the browser.
inline constexpr int _WINDOW_FAILS_MAX = 2;
// Full path of the failure counter file "okno-natywne.stan" in the support folder.
std::filesystem::path _window_flag_path();
// The stored count for this version; 0 when the file gives none. Never fails.
int _window_fails();
// Stores "{version}|{ile}"; never fails.
void _window_fail_bump(int ile);
// Deletes the counter file; never fails.
void _window_fail_clear();
// Full path of the best icon file for the program, or "" when there is none.
std::string icon_path();
// Gives the program its name and icon in the Dock (macOS only; elsewhere nothing). Never fails.
void set_dock_identity();
// The actions of the application menu; they report nothing.
void open_browser();
void show_data();
void show_log();
// Shows the program's name, version, data folder and log in the page of `win`.
void about(okno::Window& win);
// The window that run_window created (it stays after closing); null before.
std::shared_ptr<okno::Window> _biezace_okno();

}  // namespace kalmero_core::desktop_shell
