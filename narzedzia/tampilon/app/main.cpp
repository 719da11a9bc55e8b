#include <filesystem>

#include "app.hpp"
#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/errors/http.hpp"
#include "kalmero_core/naprawa_bazy/trasy.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"

namespace tampilon {

namespace fs = std::filesystem;
using kalmero_core::Json;
using kalmero_core::web::Request;
using kalmero_core::web::Response;
namespace product = kalmero_core::product;

std::shared_ptr<kalmero_core::web::App> zbuduj_aplikacje() {
  const fs::path root = kalmero_core::desktop_shell::base_dir();
  product::configure(product::TAMPILON, VERSION, root);
  kalmero_core::store::init();

  auto app = std::make_shared<kalmero_core::web::App>();
  // Nothing in the health answer changes while the program runs (the account mark alone
  // costs a look-up of the login name and a digest): it is made once.
  Response zdrowie = Response::json(
      {{"version", product::version()}, {"product", product::current().slug}, {"konto", product::znak_konta()}});
  app->get_quick("/api/health", [zdrowie = std::move(zdrowie)](const Request&) { return zdrowie; });
  kalmero_core::errors::zarejestruj_obsluge_bledow(
      *app, std::function<std::string()>(kalmero_core::desktop_shell::miejsce_rekordow), 422);
  kalmero_core::naprawa_bazy::zarejestruj_trasy(*app, [] { return kalmero_core::store::db_path(); });
  dodaj_trasy_ustawien(*app);
  dodaj_trasy_plikow(*app);
  dodaj_trasy_kopii(*app);
  dodaj_trase_przywracania(*app);
  dodaj_trase_informacji(*app);
  dodaj_trase_raportu(*app);
  usun_resztki_kopii();
  uruchom_kopie_zapasowe();
  // Browsers ask for "/favicon.ico" by themselves at every visit: the interface's icon, not an
  // unknown path with a record.
  app->get_quick("/favicon.ico", [ikona = root / "static" / "img" / "favicon.png"](const Request&) {
    return Response::send_file(ikona, "image/png");
  });
  app->mount_static("/", root / "static");
  return app;
}

namespace {
const bool zarejestrowana = kalmero_core::desktop_shell::zarejestruj_aplikacje("app.main", zbuduj_aplikacje);
}

}  // namespace tampilon
