// The launcher's start-up sequence and environment.
#include <cxxabi.h>

#include <cerrno>

#include <chrono>
#include <iostream>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/detail.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/blokada.hpp"
#include "kalmero_core/platform/siec.hpp"
#include "kalmero_core/platform/strumienie.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::desktop_shell {

namespace fs = std::filesystem;

namespace {
fs::path g_katalog_narzedzia;
}

std::string detail::opis_bledu(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = (status == 0 && name) ? name : mangled;
  std::free(name);
  return type + ": " + e.what();
}

void ustaw_katalog_narzedzia(const fs::path& root) { g_katalog_narzedzia = root; }

fs::path base_dir() {
  if (platform::packaged() || g_katalog_narzedzia.empty())
    return platform::installed_files_dir().value_or(platform::program_dir());
  return g_katalog_narzedzia;
}

fs::path support_dir() {
  fs::path p = ustawienia()._PRODUCT->support_dir();
  platform::folder_prywatny(p);  // the log, the port and the web view's data: the account's alone
  return p;
}

std::string local_version() { return ustawienia()._VERSION; }

void setup_env() {
  Ustawienia& u = ustawienia();
  const product::Product& p = *u._PRODUCT;
  platform::setenv("KALMERO_LAUNCHER", "1");
  fs::path wsparcie = support_dir();
  if (p.env("DATA").empty()) platform::setenv(p.env_name("DATA"), tekst::utf8(wsparcie / "data"));
  // A relative folder is taken from the starting folder, before the working folder changes.
  if (const fs::path d = tekst::sciezka(p.env("DATA")); d.is_relative()) platform::setenv(p.env_name("DATA"), tekst::utf8(fs::absolute(d)));
  const fs::path dane = p.data_dir();

  // One-time move of a data folder that an older version kept beside the program.
  std::error_code ec;
  const fs::path stare = base_dir() / "data";
  if (!fs::exists(dane, ec) && fs::is_directory(stare, ec) && fs::absolute(stare) != fs::absolute(dane)) {
    fs::copy(stare, dane, fs::copy_options::recursive, ec);
    if (!ec) fs::rename(stare, fs::path(stare) += ".przeniesione", ec);
  }
  platform::folder_prywatny(dane);  // the customers' files: the account's alone

  u.host_podany = u.HOST;
  u.HOST = host_wedlug_ustawien();
  platform::setenv(p.env_name("HOST"), u.HOST);
  platform::setenv(p.env_name("PORT"), std::to_string(u.PORT));
  fs::current_path(base_dir(), ec);
  if (ec) _log("Nie udało się przejść do folderu programu " + tekst::utf8(base_dir()) + ": " + ec.message());
}

detail::BlokadaStartu::BlokadaStartu() : plik_(support_dir() / "uruchamianie.blokada", 0600) {}

bool detail::BlokadaStartu::zajmij() {
  if (!plik_.otwarta()) return prosby_o_zakonczenie() == 0;
  while (const int blad = plik_.zajmij(platform::BlokadaPliku::Rodzaj::wylaczna, false)) {
    if (blad != EWOULDBLOCK && blad != EINTR) return prosby_o_zakonczenie() == 0;
    if (czekaj_na_zakonczenie(std::chrono::milliseconds(5))) return false;
  }
  return prosby_o_zakonczenie() == 0;
}

void detail::BlokadaStartu::zwolnij() { plik_.zwolnij(); }

detail::BlokadaDanych::BlokadaDanych() : plik_(ustawienia()._PRODUCT->data_dir() / "instancja.blokada", 0660) {}

bool detail::BlokadaDanych::zajmij() {
  if (!plik_.otwarta()) return true;
  while (const int blad = plik_.zajmij(platform::BlokadaPliku::Rodzaj::wylaczna, false)) {
    if (blad != EINTR) return blad != EWOULDBLOCK;
  }
  return true;
}

namespace {
bool _ma_standardowe_wyjscie() { return platform::otwarty(platform::STANDARDOWE_WYJSCIE); }

// A server that did not start (or did not start again): one log line, the dialog, status 1.
int _start_nieudany(const std::string& rada, const std::string& powod) {
  _log("Start serwera nie powiódł się (port " + std::to_string(ustawienia().PORT) + "): " +
       (rada.empty() ? std::string("nieoczekiwany błąd.") : rada) + " Szczegóły techniczne: " + powod);
  error_dialog("Nie udało się uruchomić programu " + ustawienia().APP_NAME + ".\n\n" +
               (rada.empty() ? "Uruchom komputer ponownie i spróbuj jeszcze raz. Jeśli to się powtarza, napisz do "
                               "nas i dołącz plik logu:\n" + tekst::utf8(log_path())
                             : rada));
  return 1;
}

int _uruchom(const product::Product& product, const std::string& app_module, const std::string& version) {
  Ustawienia& u = ustawienia();
  u = {.APP_NAME = product.short_name, .PORT = product.port(), .HOST = product.env("HOST"), .WINDOW = product.window,
       .APP_MODULE = app_module, ._PRODUCT = &product, ._VERSION = version, .host_podany = {}};
  // Read before setup_env, which always writes the variable.
  const bool port_jawny = !product.env("PORT").empty();
  if (const auto n = tekst::liczba_calkowita(product.env("PORT")); port_jawny && n && (*n < 1 || *n > 65535)) {
    const std::string zmienna = product.env_name("PORT");
    _log("Port spoza zakresu w zmiennej " + zmienna + ": " + product.env("PORT"));
    error_dialog("Nie udało się uruchomić programu " + u.APP_NAME + ".\n\nZmienna " + zmienna + " podaje port „" +
                 tekst::przytnij(product.env("PORT")) + "”, a port musi być liczbą od 1 do 65535. Popraw ją albo usuń "
                 "i uruchom program ponownie.");
    return 1;
  }
  // A host name is looked up once here: the port test and the server then use one address.
  if (!u.HOST.empty()) {
    const std::string podany = u.HOST;
    const auto adres = platform::adres_hosta(podany);
    if (!adres) {
      const std::string zmienna = product.env_name("HOST");
      _log("Nieznany adres w zmiennej " + zmienna + ": " + podany);
      error_dialog("Nie udało się uruchomić programu " + u.APP_NAME + ".\n\nZmienna " + zmienna + " podaje adres „" +
                   podany + "”, którego ten komputer nie zna. Popraw ją albo usuń i uruchom program ponownie.");
      return 1;
    }
    u.HOST = *adres;
  }
  setup_env();

  // Rotated only by the launch that will own the instance (below), never by a second launch.
  if (!_ma_standardowe_wyjscie() || platform::packaged()) detail::_przekieruj_do_dziennika(/*obracaj=*/false);

  detail::BlokadaStartu blokada;
  if (!blokada.zajmij()) return 0;  // asked to end before anything started
  // Durable writes a cut-off run left here under their work names (the port, the window's
  // counter); one that an instance of another data folder writes now is younger than this.
  platform::usun_resztki_zapisu(support_dir(), fs::file_time_type::clock::now() - std::chrono::seconds(10));
  const int domyslny = u.PORT;
  u.PORT = _ustal_port(port_jawny);

  std::unique_ptr<Server> server;
  detail::BlokadaDanych dane;  // held until the process ends, when this launch runs the server
  auto odpowiedz = alive();
  const bool bez_okna = product.env("NO_WINDOW") == "1";
  if (odpowiedz && !odpowiedz->empty() && !_nasza_instancja(*odpowiedz, u.PORT, domyslny)) {
    // Another account's instance or another tool: nothing is asked of it.
    blokada.zwolnij();
    _log("Port " + std::to_string(u.PORT) + " zajmuje inny program albo " + u.APP_NAME +
         " innego użytkownika — start przerwany.");
    error_dialog("Nie udało się uruchomić programu " + u.APP_NAME + ".\n\nPort " + std::to_string(u.PORT) +
                 " zajmuje inny program albo " + u.APP_NAME + " innego użytkownika tego komputera. Ustaw w zmiennej " +
                 product.env_name("PORT") + " inny port albo ją usuń i uruchom program ponownie.");
    return 1;
  }
  if (odpowiedz && !odpowiedz->empty()) {
    blokada.zwolnij();
    std::string dzialajaca;
    if (auto v = odpowiedz->find("version"); v != odpowiedz->end()) dzialajaca = v->is_string() ? v->get<std::string>() : dump_json(*v);
    const bool ta_sama = odpowiedz->contains("version") && dzialajaca == local_version();
    if (!ta_sama) {
      std::cerr << "Uwaga: działa " << u.APP_NAME << " " << (odpowiedz->contains("version") ? dzialajaca : "(wersja nieznana)")
                << ", ta wersja to " << local_version() << std::endl;
    } else if (!bez_okna && popros_o_okno(CZAS_PROSBY_O_OKNO)) {
      _log(u.APP_NAME + " już działa (port " + std::to_string(u.PORT) + ") — pokazano jego okno zamiast otwierać drugie.");
      return 0;
    }
  } else {
    if (prosby_o_zakonczenie() > 0) return 0;  // asked to end during the probes: nothing loaded
    if (!dane.zajmij()) {
      // Another server works on this data folder (another account's, or one that answers nothing).
      blokada.zwolnij();
      const std::string folder = tekst::utf8(product.data_dir());
      _log("Folder danych " + folder + " jest w użyciu przez inne uruchomienie — start przerwany.");
      error_dialog("Nie udało się uruchomić programu " + u.APP_NAME + ".\n\nFolder danych " + folder +
                   " jest już używany przez " + u.APP_NAME + " uruchomiony gdzie indziej (na innym koncie albo taki, "
                   "który nie odpowiada). Zamknij tamten program i uruchom ten ponownie.");
      return 1;
    }
    detail::_obracaj_dziennik();
    // A launch that comes while this one's window is still on its way waits for that window.
    _zapowiedz_okno(!bez_okna);
    server = std::make_unique<Server>();
    // Loading the application opens the store (and repairs the database): its failure is told
    // to the user as advice where there is one.
    bool dziala = false;
    std::string rada, powod;
    try {
      dziala = server->start();
    } catch (const std::exception& e) {
      rada = errors::rada_dla_bledu(e);
      powod = detail::opis_bledu(e);
    }
    blokada.zwolnij();
    if (prosby_o_zakonczenie() > 0 || !dziala) _zapowiedz_okno(false);
    if (prosby_o_zakonczenie() > 0) {
      server->stop();
      return 0;
    }
    if (!dziala) {
      server->stop();  // the application's background work ends before the process does
      if (powod.empty()) powod = server->error().value_or("serwer nie odpowiedział, a nie zgłosił błędu");
      return _start_nieudany(rada, powod);
    }
  }

  // A request to end that came meanwhile skips the interface: the program ends in order.
  if (prosby_o_zakonczenie() == 0) {
    if (bez_okna || okno_zawodzi() || (!run_window(server.get()) && prosby_o_zakonczenie() == 0)) {
      _zapowiedz_okno(false);
      run_browser_fallback(server.get());
    }
  }
  _zapowiedz_okno(false);
  if (server) {
    server->stop();
    // A restart that failed closed the interface: the program ends as a failed start does.
    if (const auto blad = server->blad_ponownego_uruchomienia()) return _start_nieudany("", *blad);
  }
  return 0;
}
}  // namespace

std::string uzycie(const product::Product& p) {
  const std::string& program = p.slug;
  auto zmienna = [&](const std::string& suffix, const std::string& opis) {
    std::string nazwa = p.env_name(suffix);
    nazwa.resize(std::max<size_t>(nazwa.size(), 22), ' ');
    return "  " + nazwa + opis + "\n";
  };
  return "Użycie: " + program + " [--help | --version]\n\n" + "Uruchamia program " + p.short_name +
         ": lokalny serwer i okno programu albo, gdy okna nie ma, przeglądarkę.\n\n"
         "Opcje:\n"
         "  --help                pokazuje tę pomoc\n"
         "  --version             pokazuje wersję programu\n\n"
         "Zmienne środowiska:\n" +
         zmienna("DATA", "folder danych (domyślnie „data” w folderze programu w profilu)") +
         zmienna("PORT", "port lokalnego serwera, od 1 do 65535 (domyślnie " + std::to_string(p.default_port) + ")") +
         zmienna("HOST", "adres, na którym serwer nasłuchuje (domyślnie 127.0.0.1)") +
         zmienna("NO_WINDOW", "„1” otwiera program w przeglądarce zamiast w oknie") +
         "  XDG_DATA_HOME         folder profilu z folderem programu (domyślnie ~/.local/share)\n";
}

std::optional<int> wiersz_polecen(const product::Product& product, const std::string& version,
                                  const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args.size() == 1 && args[0] == "--help") {
    std::cout << uzycie(product) << std::flush;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << product.short_name << " " << version << std::endl;
    return 0;
  }
  std::cerr << "Nieznana opcja: " << args[0] << "\n\n" << uzycie(product) << std::flush;
  return 2;
}

int main(const product::Product* product, const std::string& app_module, const std::string& version) {
  przechwyc_przerwania();
  if (!product) {
    std::cerr << "desktop_shell.main(): brak produktu" << std::endl;
    return 1;
  }
  try {
    return _uruchom(*product, app_module, version);
  } catch (const std::exception& e) {
    std::cerr << "Start programu przerwał nieobsłużony błąd:\n" << detail::opis_bledu(e) << std::endl;
  } catch (...) {
    std::cerr << "Start programu przerwał nieobsłużony błąd nieznanego rodzaju." << std::endl;
  }
  return 1;
}

}  // namespace kalmero_core::desktop_shell
