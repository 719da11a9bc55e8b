#include <fstream>
#include <sstream>

#include "kalmero_core/naprawa_bazy/detail.hpp"
#include "kalmero_core/store/connection.hpp"

namespace kalmero_core::naprawa_bazy {

namespace fs = std::filesystem;
using web::Json;

Json Informacja::json() const {
  return Json{{"uszkodzona", uszkodzona}, {"przywrocono", przywrocono}, {"kopia_z", kopia_z}, {"kiedy", kiedy}};
}

fs::path _plik_informacji(const fs::path& db_path) { return detail::z_przyrostkiem(db_path, ".naprawa.json"); }

void detail::zapisz_informacje(const fs::path& db, const Informacja& info) {
  // One line with ", " between members and ": " after keys, non-ASCII kept as itself.
  const std::pair<const char*, const std::string*> members[] = {
      {"uszkodzona", &info.uszkodzona}, {"przywrocono", &info.przywrocono},
      {"kopia_z", &info.kopia_z}, {"kiedy", &info.kiedy}};
  std::string text = "{";
  for (const auto& [k, v] : members) {
    if (text.size() > 1) text += ", ";
    text += web::dump_json(k) + ": " + web::dump_json(*v);
  }
  text += "}";
  std::ofstream out(_plik_informacji(db), std::ios::binary | std::ios::trunc);
  out << text;
}

std::optional<Json> odczytaj(const fs::path& db_path) {
  std::ifstream in(_plik_informacji(db_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return web::parse_json(text.str());  // rejects invalid UTF-8 as well
}

void przeczytane(const fs::path& db_path) {
  std::error_code ec;
  fs::remove(_plik_informacji(db_path), ec);
}

void zarejestruj_trasy(web::App& app, std::function<fs::path()> db_path_fn) {
  // At the front: the interface files under "/" would take any route appended after them.
  app.insert_route_front("POST", "/api/naprawa-bazy/przeczytane", [db_path_fn](const web::Request&) {
    przeczytane(db_path_fn());
    return web::Response::json({{"ok", true}});
  });
  app.insert_route_front("GET", "/api/naprawa-bazy", [db_path_fn](const web::Request&) {
    auto info = odczytaj(db_path_fn());
    if (!info || !store::ustawione(*info)) return web::Response::json(Json::object());
    return web::Response::json(*info);
  });
}

}  // namespace kalmero_core::naprawa_bazy
