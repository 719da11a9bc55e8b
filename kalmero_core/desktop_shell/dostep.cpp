// Access from the other machines of the network: the key check of the server and the routes
// of the settings panel, which only this computer sees.
#include <boost/asio/ip/address_v4.hpp>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/store.hpp"

namespace kalmero_core::desktop_shell {

namespace {

namespace fs = std::filesystem;

bool _petla(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(host, ec);
  if (!ec) return v4.is_loopback();
  return host == "::1";
}

bool _wszystkie(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

bool nasluchuje_w_sieci() { return !_petla(ustawienia().HOST); }

Json _stan(const std::string& klucz) {
  const bool nasluchuje = nasluchuje_w_sieci();
  std::error_code ec;
  const bool wlaczony = fs::exists(store::data_dir() / store::FLAGA_SIECI, ec);
  Json adresy = Json::array();
  if ((nasluchuje || wlaczony) && !klucz.empty()) {
    const auto hosty = nasluchuje && !_wszystkie(ustawienia().HOST) ? std::vector<std::string>{ustawienia().HOST} : platform::network_addresses();
    for (const auto& h : hosty) {
      const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
      adresy.push_back("http://" + host + ":" + std::to_string(ustawienia().PORT) + "/?klucz=" + klucz);
    }
  }
  // What a restart (the panel's "Uruchom ponownie teraz") would make of it: the panel offers one
  // only when it changes something.
  return Json{{"ten_komputer", true},
              {"nasluchuje", nasluchuje},
              {"w_sieci_po_ponownym_uruchomieniu", !_petla(host_wedlug_ustawien())},
              {"adresy", std::move(adresy)}};
}

const char* const TYLKO_TU =
    "Klucz dostępu można zmienić tylko na komputerze, na którym program działa.";

}  // namespace

void wpusc_z_sieci(web::App& app) {
  web::DostepZSieci dostep;
  dostep.klucz = [] { return store::klucz_dostepu(); };
  // Cookies are kept per host, not per port: each instance has its own name.
  dostep.ciasteczko = "kalmero_klucz_" + std::to_string(ustawienia().PORT);
  app.dostep_z_sieci(std::move(dostep));
  if (nasluchuje_w_sieci()) {
    try {
      (void)store::zapewnij_klucz_dostepu();
    } catch (const std::exception& e) {
      _log("Nie udało się utworzyć klucza dostępu z sieci: " + std::string(e.what()));
    }
  }
}

void dodaj_trasy_dostepu(web::App& app) {
  app.insert_route_front("GET", TRASA_DOSTEPU, [](const web::Request& req) {
    if (!web::ten_komputer(req)) return web::Response::json({{"ten_komputer", false}});
    const bool potrzebny = nasluchuje_w_sieci() || fs::exists(store::data_dir() / store::FLAGA_SIECI);
    return web::Response::json(_stan(potrzebny ? store::zapewnij_klucz_dostepu() : store::klucz_dostepu()));
  });
  app.insert_route_front("POST", std::string(TRASA_DOSTEPU) + "/nowy-klucz", [](const web::Request& req) {
    if (!web::ten_komputer(req)) throw web::HttpException(403, TYLKO_TU);
    const std::string klucz = store::nowy_klucz_dostepu();
    _log("Utworzono nowy klucz dostępu z sieci; inne komputery muszą otworzyć program nowym adresem.");
    return web::Response::json(_stan(klucz));
  });
}

}  // namespace kalmero_core::desktop_shell
