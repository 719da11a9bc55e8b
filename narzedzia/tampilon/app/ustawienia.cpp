#include "app.hpp"
#include "kalmero_core/store.hpp"

namespace tampilon {

namespace web = kalmero_core::web;
namespace store = kalmero_core::store;
using web::Json;

namespace {

// The settings form's defaults. `lan_full_access`: listen on the network from the next start.
Json domyslne() {
  return Json{{"lan_full_access", false}, {"dni_przechowywania", 30}};
}

}  // namespace

void dodaj_trasy_ustawien(web::App& app) {
  app.get("/api/ustawienia", [](const web::Request&) { return web::Response::json(store::settings(domyslne())); });
  app.post("/api/ustawienia", [](const web::Request& req) {
    const auto zmiany = req.json();
    if (!zmiany || !zmiany->is_object())
      throw web::HttpException(422, "Ustawienia trzeba przesłać jako obiekt JSON.");
    return web::Response::json(store::update_settings(domyslne(), *zmiany));
  });
}

}  // namespace tampilon
