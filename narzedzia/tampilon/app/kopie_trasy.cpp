// The backups screen: the list of the program's archives, a backup made on request, and the
// download of one archive (the window saves it through its bridge instead).
#include <mutex>

#include "app.hpp"
#include "kopie.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/tekst.hpp"

namespace tampilon {

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
using kalmero_core::Json;
using kalmero_core::web::Request;
using kalmero_core::web::Response;

Json _rekord(const fs::path& p) {
  return {{"nazwa", kalmero_core::tekst::utf8(p.filename())},
          {"rozmiar", fs::file_size(p)},
          {"utworzono", czas_pliku(fs::last_write_time(p))}};
}

Response _lista(const Request&) {
  Json kopie = Json::array();
  for (const auto& p : lista_kopii()) {
    try {
      kopie.push_back(_rekord(p));
    } catch (const fs::filesystem_error&) {
      // Removed by the rotation while the list was read.
    }
  }
  return Response::json({{"kopie", kopie},
                         {"zachowane", KOPIE_ZACHOWANE},
                         {"folder", kalmero_core::tekst::utf8(store::backup_dir())}});
}

// One backup at a time from this screen: a second click waits for the first instead of
// racing it for the same stamp.
Response _zrob(const Request&) {
  static std::mutex jedna;
  std::lock_guard lock(jedna);
  return Response::json({{"kopia", _rekord(zrob_kopie_zapasowa())}});
}

// Only a name from the list is served, so no request reaches another file.
Response _pobierz(const Request& req) {
  const std::string& nazwa = req.path_params.at("nazwa");
  for (const auto& p : lista_kopii()) {
    if (kalmero_core::tekst::utf8(p.filename()) != nazwa) continue;
    Response r = Response::send_file(p, "application/zip");
    for (const auto& [k, v] : kalmero_core::errors::naglowek_pobierania(nazwa)) r.headers.set(k, v);
    return r;
  }
  throw kalmero_core::web::HttpException(
      404, "Nie ma takiej kopii zapasowej — mogła zostać usunięta, gdy powstały nowsze. Odśwież listę.");
}

}  // namespace

void dodaj_trasy_kopii(kalmero_core::web::App& app) {
  app.get("/api/kopie", _lista);
  app.post("/api/kopie", _zrob);
  app.get("/api/kopie/{nazwa}", _pobierz);
}

}  // namespace tampilon
