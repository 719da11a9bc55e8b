// POST /api/kopie/{nazwa}/przywroc: the user brings back the data of one backup. The current
// database is set aside the way the start-up repair sets a damaged one aside (never deleted),
// and a backup of it is made first, so that the restore can itself be undone from the list.
//
// The repair does the moving (`naprawa_bazy::przywroc_na_zyczenie`): the copy prepared as it
// prepares its own, the step recorded, the database and its companions set aside, the copy
// renamed into place; then the files the restored registry does not know are registered again.
#include <mutex>

#include "app.hpp"
#include "kopie.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/naprawa_bazy.hpp"
#include "kalmero_core/naprawa_bazy/detail.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/store/koniec.hpp"
#include "kalmero_core/tekst.hpp"

namespace tampilon {

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
namespace platform = kalmero_core::platform;
namespace naprawa = kalmero_core::naprawa_bazy;
namespace web = kalmero_core::web;
using kalmero_core::Json;

// "{db}.przed-przywroceniem-{stamp}", with "-2", "-3", ... when that name is taken.
fs::path _nazwa_odlozonej(const fs::path& db) {
  const std::string base = ".przed-przywroceniem-" + platform::czas_lokalny("%Y%m%d-%H%M%S");
  for (int n = 1;; ++n) {
    const fs::path p = naprawa::detail::z_przyrostkiem(db, n == 1 ? base : base + "-" + std::to_string(n));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

web::Response _przywroc(const web::Request& req) {
  if (!web::ten_komputer(req))
    throw web::HttpException(403, "Kopię zapasową można przywrócić tylko na komputerze, na którym program działa.");
  static std::mutex jedno;  // one restore at a time
  std::lock_guard lock(jedno);

  const std::string& nazwa = req.path_params.at("nazwa");
  std::optional<fs::path> archiwum;
  for (const auto& p : lista_kopii())
    if (kalmero_core::tekst::utf8(p.filename()) == nazwa) archiwum = p;
  if (!archiwum)
    throw web::HttpException(
        404, "Nie ma takiej kopii zapasowej — mogła zostać usunięta, gdy powstały nowsze. Odśwież listę.");

  const fs::path db = store::db_path();
  naprawa::Informacja info;
  info.przywrocono = nazwa;
  info.kopia_z = czas_pliku(fs::last_write_time(*archiwum)).substr(0, 16);
  info.kiedy = platform::now();
  info.uszkodzona = kalmero_core::tekst::utf8(_nazwa_odlozonej(db));
  fs::path cofnij;
  std::optional<naprawa::Informacja> zrobione;
  try {
    zrobione = naprawa::przywroc_na_zyczenie(db, *archiwum, info, [&] {
      // The way back: the current data as a backup of its own, listed like the others (made
      // once the chosen archive is unpacked: the backup's rotation may remove that archive).
      cofnij = zrob_kopie_zapasowa();
      store::zamknij_baze();
    });
  } catch (...) {
    store::init();
    throw;
  }
  // A new idle connection on the restored database; then the files it does not know yet.
  store::init();
  if (!zrobione)
    throw kalmero_core::errors::UserError("Tej kopii zapasowej nie da się przywrócić: jej baza danych jest "
                                          "uszkodzona albo niepełna. Wybierz inną kopię.");
  const int zarejestrowane = store::zarejestruj_nieznane_pliki();
  // The notice speaks of a damaged database: this answer says what happened instead.
  naprawa::przeczytane(db);
  return web::Response::json(
      {{"przywrocono", nazwa},
       {"kopia_z", info.kopia_z},
       {"odlozona", zrobione->uszkodzona},
       {"cofnij", kalmero_core::tekst::utf8(cofnij.filename())},
       {"zarejestrowano_ponownie", zarejestrowane}});
}

}  // namespace

void dodaj_trase_przywracania(web::App& app) { app.post("/api/kopie/{nazwa}/przywroc", _przywroc); }

}  // namespace tampilon
