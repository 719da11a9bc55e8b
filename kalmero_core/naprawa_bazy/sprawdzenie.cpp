#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <utility>
#include <vector>
#include <sstream>
#include <stdexcept>

#include "kalmero_core/tekst.hpp"
#include "kalmero_core/naprawa_bazy/detail.hpp"
#include "kalmero_core/store/connection.hpp"

namespace kalmero_core::naprawa_bazy {

namespace fs = std::filesystem;

namespace {

enum class Stan { zdrowa, uszkodzona, nie_ruszac };

// How a failure of the quick check is judged, by SQLite's primary result code.
Stan ocen_blad(int rc, const std::string& msg) {
  switch (rc & 0xff) {
    // Nothing wrong with the file itself, or nothing that may be judged now: leave it alone.
    case SQLITE_ERROR: case SQLITE_PERM: case SQLITE_ABORT: case SQLITE_BUSY: case SQLITE_LOCKED:
    case SQLITE_READONLY: case SQLITE_INTERRUPT: case SQLITE_IOERR: case SQLITE_FULL:
    case SQLITE_CANTOPEN: case SQLITE_PROTOCOL: case SQLITE_EMPTY: case SQLITE_SCHEMA:
      return Stan::nie_ruszac;
    // Failures of the program, not of the file.
    case SQLITE_NOMEM: case SQLITE_MISUSE: case SQLITE_RANGE:
      throw std::runtime_error("SQLite: " + msg + " [" + std::to_string(rc) + "] during the database check");
    default:
      return Stan::uszkodzona;
  }
}

// "PRAGMA quick_check" on a read-write connection opened as the store opens it.
Stan szybkie_sprawdzenie(const fs::path& d) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(tekst::utf8(d).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string wynik;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 10'000);
    // Closing folds nothing into the file and removes no log: a healthy database is opened
    // next by the store just as it was, and a damaged one is set aside with its log as found.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(stmt, 0);
        wynik = t ? reinterpret_cast<const char*>(t) : "";
        rc = SQLITE_OK;
      } else if (rc == SQLITE_DONE) {
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(stmt);
  }
  const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return ocen_blad(rc, msg);
  return wynik == "ok" ? Stan::zdrowa : Stan::uszkodzona;
}

bool istnieje(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// "{db}.uszkodzona-{stamp}", with "-2", "-3", ... added when a repair in the same second
// already used that name, so that no earlier set-aside file is ever overwritten.
fs::path nazwa_odlozonej(const fs::path& d) {
  const std::string base = ".uszkodzona-" + store::_czas_lokalny("%Y%m%d-%H%M%S");
  for (int n = 1;; ++n) {
    const fs::path s = detail::z_przyrostkiem(d, n == 1 ? base : base + "-" + std::to_string(n));
    bool wolna = !istnieje(s);
    for (auto suf : detail::TOWARZYSZE) wolna = wolna && !istnieje(detail::z_przyrostkiem(s, suf));
    if (wolna) return s;
  }
}

std::optional<std::string> wczytaj(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

std::string czas_pliku(const fs::path& p) {
  const auto t = std::chrono::file_clock::to_sys(fs::last_write_time(p));
  return store::_czas_lokalny("%Y-%m-%dT%H:%M", std::chrono::system_clock::to_time_t(
                                                     std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
}

}  // namespace

std::optional<Informacja> sprawdz_i_napraw(const fs::path& db_path, const fs::path& folder_kopii,
                                           const std::vector<std::string>& wymagane) {
  const fs::path& d = db_path;
  std::error_code ec;
  const auto rozmiar = fs::file_size(d, ec);
  if (ec || rozmiar == 0) return std::nullopt;

  // The check leaves the log as it is (it does not checkpoint on closing), but reading a
  // database rolls back a hot rollback journal and deletes it: that one is kept as it was,
  // to stand beside the set-aside file. It exists only after a crash in rollback mode.
  std::vector<std::pair<std::string_view, std::string>> zachowane;
  if (const fs::path dziennik = detail::z_przyrostkiem(d, "-journal"); istnieje(dziennik))
    if (auto bytes = wczytaj(dziennik)) zachowane.emplace_back("-journal", std::move(*bytes));

  if (szybkie_sprawdzenie(d) != Stan::uszkodzona) return std::nullopt;

  const fs::path s = nazwa_odlozonej(d);
  fs::rename(d, s);  // a failure reaches the caller; nothing has been changed then
  for (auto suf : detail::TOWARZYSZE) {
    const fs::path z = detail::z_przyrostkiem(d, suf);
    if (!istnieje(z)) continue;
    fs::rename(z, detail::z_przyrostkiem(s, suf), ec);
    // A stale log left beside the restored database would be replayed into it.
    if (ec) fs::remove(z, ec);
  }
  for (const auto& [suf, bytes] : zachowane) {
    const fs::path z = detail::z_przyrostkiem(s, suf);
    if (istnieje(z)) continue;
    std::ofstream(z, std::ios::binary) << bytes;
  }

  Informacja info{tekst::utf8(s), "", "", store::now()};
  for (const fs::path& archiwum : detail::archiwa(folder_kopii)) {
    if (!detail::przywroc(archiwum, d, wymagane)) continue;
    info.przywrocono = tekst::utf8(archiwum.filename());
    try {
      info.kopia_z = czas_pliku(archiwum);
    } catch (const std::exception&) {
    }
    break;
  }
  detail::zapisz_informacje(d, info);
  return info;
}

}  // namespace kalmero_core::naprawa_bazy
