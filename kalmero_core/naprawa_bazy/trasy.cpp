#include "kalmero_core/naprawa_bazy/trasy.hpp"

namespace kalmero_core::naprawa_bazy {

namespace fs = std::filesystem;

void zarejestruj_trasy(web::App& app, std::function<fs::path()> db_path_fn) {
  // At the front: the interface files under "/" would take any route appended after them.
  app.insert_route_front("POST", "/api/naprawa-bazy/przeczytane", [db_path_fn](const web::Request&) {
    przeczytane(db_path_fn());
    return web::Response::json({{"ok", true}});
  });
  app.insert_route_front("GET", "/api/naprawa-bazy", [db_path_fn](const web::Request&) {
    auto info = odczytaj(db_path_fn());
    if (!info || !ustawione(*info)) return web::Response::json(Json::object());
    return web::Response::json(*info);
  });
}

}  // namespace kalmero_core::naprawa_bazy
