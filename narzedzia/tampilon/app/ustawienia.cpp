#include "app.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/tekst.hpp"

namespace tampilon {

namespace web = kalmero_core::web;
namespace store = kalmero_core::store;
using kalmero_core::Json;

namespace {

// The settings form's defaults. `lan_full_access`: listen on the network from the next start or
// the restart the panel offers; `dni_przechowywania`: after how many days unused uploads and
// results are cleaned up.
Json domyslne() {
  return Json{{"lan_full_access", false}, {"dni_przechowywania", DNI_PRZECHOWYWANIA}};
}

// Refuses values the program could not use, before anything is stored.
void sprawdz(const Json& zmiany) {
  if (zmiany.contains("dni_przechowywania")) {
    const Json& dni = zmiany["dni_przechowywania"];
    if (!dni.is_number_integer() || dni.get<long long>() < DNI_PRZECHOWYWANIA_OD ||
        dni.get<long long>() > DNI_PRZECHOWYWANIA_DO)
      throw kalmero_core::errors::UserError("Liczba dni przechowywania musi być liczbą całkowitą od " +
                                            std::to_string(DNI_PRZECHOWYWANIA_OD) + " do " +
                                            std::to_string(DNI_PRZECHOWYWANIA_DO) + ".");
  }
  if (zmiany.contains("lan_full_access") && !zmiany["lan_full_access"].is_boolean())
    throw kalmero_core::errors::UserError("Dostęp z sieci można tylko włączyć albo wyłączyć.");
}

// A stored number of days within range (also 7.0 or the text "7"); absent for anything else.
std::optional<int> dni(const Json& v) {
  std::optional<long long> n;
  if (v.is_number_integer()) n = v.get<long long>();
  else if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())))
    n = static_cast<long long>(v.get<double>());
  else if (v.is_string()) n = kalmero_core::tekst::liczba_calkowita(v.get<std::string>());
  if (!n || *n < DNI_PRZECHOWYWANIA_OD || *n > DNI_PRZECHOWYWANIA_DO) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

int dni_przechowywania() {
  try {
    return dni(store::settings(domyslne()).value("dni_przechowywania", Json())).value_or(DNI_PRZECHOWYWANIA);
  } catch (const std::exception&) {
    return DNI_PRZECHOWYWANIA;
  }
}

void dodaj_trasy_ustawien(web::App& app) {
  app.get("/api/ustawienia", [](const web::Request&) { return web::Response::json(store::settings(domyslne())); });
  app.post("/api/ustawienia", [](const web::Request& req) {
    const auto zmiany = req.json();
    if (!zmiany || !zmiany->is_object())
      throw web::HttpException(422, "Ustawienia trzeba przesłać jako obiekt JSON.");
    // Whether other machines may come in is decided on this computer alone.
    if (zmiany->contains("lan_full_access") && !web::ten_komputer(req))
      throw web::HttpException(403, "Dostęp z sieci można włączyć albo wyłączyć tylko na komputerze, na którym "
                                    "program działa.");
    sprawdz(*zmiany);
    return web::Response::json(store::update_settings(domyslne(), *zmiany));
  });
}

}  // namespace tampilon
