#include "app.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/tekst.hpp"

namespace tampilon {

namespace web = kalmero_core::web;
namespace store = kalmero_core::store;
using web::Json;

namespace {

constexpr int DNI_DOMYSLNIE = 30;
// A clean-up that keeps less than a day would remove an upload while it is being used; ten
// years is beyond any need.
constexpr int DNI_NAJMNIEJ = 1;
constexpr int DNI_NAJWIECEJ = 3650;

// The settings form's defaults. `lan_full_access`: listen on the network from the next start.
Json domyslne() {
  return Json{{"lan_full_access", false}, {"dni_przechowywania", DNI_DOMYSLNIE}};
}

// A whole number of days within range (also 7.0 or the text "7"); absent for anything else.
std::optional<int> dni(const Json& v) {
  std::optional<long long> n;
  if (v.is_number_integer()) n = v.get<long long>();
  else if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<long long>(v.get<double>())))
    n = static_cast<long long>(v.get<double>());
  else if (v.is_string()) n = kalmero_core::tekst::liczba_calkowita(v.get<std::string>());
  if (!n || *n < DNI_NAJMNIEJ || *n > DNI_NAJWIECEJ) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

int dni_przechowywania() {
  try {
    return dni(store::settings(domyslne()).value("dni_przechowywania", Json())).value_or(DNI_DOMYSLNIE);
  } catch (const std::exception&) {
    return DNI_DOMYSLNIE;
  }
}

void dodaj_trasy_ustawien(web::App& app) {
  app.get("/api/ustawienia", [](const web::Request&) { return web::Response::json(store::settings(domyslne())); });
  app.post("/api/ustawienia", [](const web::Request& req) {
    const auto zmiany = req.json();
    if (!zmiany || !zmiany->is_object())
      throw web::HttpException(422, "Ustawienia trzeba przesłać jako obiekt JSON.");
    if (zmiany->contains("dni_przechowywania") && !dni((*zmiany)["dni_przechowywania"]))
      throw web::HttpException(422, "Liczba dni przechowywania plików musi być liczbą całkowitą od " +
                                        std::to_string(DNI_NAJMNIEJ) + " do " + std::to_string(DNI_NAJWIECEJ) + ".");
    return web::Response::json(store::update_settings(domyslne(), *zmiany));
  });
}

}  // namespace tampilon
