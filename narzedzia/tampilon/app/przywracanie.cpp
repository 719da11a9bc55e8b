// POST /api/kopie/{nazwa}/przywroc: the user brings back the data of one backup. The current
// database is set aside the way the start-up repair sets a damaged one aside (never deleted),
// and a backup of it is made first, so that the restore can itself be undone from the list.
//
// The repair does the moving: the restored copy is prepared as the repair prepares its own
// ("{db}.przywracana", healthy copies only), the record of a repair under way names where the
// current database goes, and the store's start-up check (`store::init`) finishes that repair
// as it finishes one that was cut off: the database and its companions set aside, the copy
// renamed into place, files the restored registry does not know registered again.
#include <mutex>

#include "app.hpp"
#include "kopie.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/naprawa_bazy.hpp"
#include "kalmero_core/naprawa_bazy/detail.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/tekst.hpp"

namespace tampilon {

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
namespace platform = kalmero_core::platform;
namespace naprawa = kalmero_core::naprawa_bazy;
namespace web = kalmero_core::web;
using kalmero_core::Json;

// The repair's own names beside the database: its prepared copy and its record.
fs::path _przywracana(const fs::path& db) { return naprawa::detail::z_przyrostkiem(db, ".przywracana"); }
fs::path _znacznik(const fs::path& db) { return naprawa::detail::z_przyrostkiem(db, ".naprawa-w-toku"); }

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
  const fs::path kopia = _przywracana(db);
  std::error_code ec;
  if (!naprawa::detail::przywroc(*archiwum, kopia, {"settings"}))
    throw kalmero_core::errors::UserError("Tej kopii zapasowej nie da się przywrócić: jej baza danych jest "
                                          "uszkodzona albo niepełna. Wybierz inną kopię.");
  naprawa::Informacja info;
  info.przywrocono = nazwa;
  info.kopia_z = czas_pliku(fs::last_write_time(*archiwum)).substr(0, 16);
  info.kiedy = platform::now();
  fs::path cofnij;
  try {
    // The way back: the current data as a backup of its own, listed like the others.
    cofnij = zrob_kopie_zapasowa();
    info.uszkodzona = kalmero_core::tekst::utf8(_nazwa_odlozonej(db));
    if (!kalmero_core::platform::zapisz_trwale(_znacznik(db), naprawa::detail::tekst_informacji(info), ec))
      kalmero_core::errors::rzuc_jesli_blad(ec, _znacznik(db));
  } catch (...) {
    fs::remove(kopia, ec);
    throw;
  }
  store::init();
  // The start-up's notice speaks of a damaged database: this answer says what happened instead.
  const auto zapisane = naprawa::odczytaj(db);
  naprawa::przeczytane(db);
  return web::Response::json(
      {{"przywrocono", nazwa},
       {"kopia_z", info.kopia_z},
       {"odlozona", info.uszkodzona},
       {"cofnij", kalmero_core::tekst::utf8(cofnij.filename())},
       {"zarejestrowano_ponownie", zapisane ? zapisane->value("zarejestrowano_ponownie", Json(0)) : Json(0)}});
}

}  // namespace

void dodaj_trase_przywracania(web::App& app) { app.post("/api/kopie/{nazwa}/przywroc", _przywroc); }

}  // namespace tampilon
