#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <fstream>
#include <utility>
#include <vector>
#include <sstream>
#include <stdexcept>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/naprawa_bazy/detail.hpp"
#include "kalmero_core/naprawa_bazy/testing.hpp"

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
      throw std::runtime_error("SQLite: " + msg + " [" + std::to_string(rc) + "] podczas sprawdzania bazy danych");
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
    // Closing must neither fold the log into the file nor delete it: a database that turns
    // out damaged is set aside with its log exactly as it was.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 10'000);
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

std::mutex g_krok_mutex;
std::function<void(std::string_view, const fs::path&)> g_krok;

bool istnieje(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// "{db}.uszkodzona-{stamp}", with "-2", "-3", ... added when a repair in the same second
// already used that name, so that no earlier set-aside file is ever overwritten.
fs::path nazwa_odlozonej(const fs::path& d) {
  const std::string base = ".uszkodzona-" + platform::czas_lokalny("%Y%m%d-%H%M%S");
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
  return platform::czas_lokalny("%Y-%m-%dT%H:%M", std::chrono::system_clock::to_time_t(
                                                     std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
}

// The smallest page SQLite writes: a shorter file holds no database.
constexpr std::uintmax_t NAJMNIEJSZA_BAZA = 512;

// The database judged as a start judges it: a file too short to hold a database counts as
// damaged when a restored copy can take its place.
Stan ocena(const fs::path& d, bool z_kopia) {
  std::error_code ec;
  const auto rozmiar = fs::file_size(d, ec);
  if (ec) return Stan::nie_ruszac;
  const Stan stan = rozmiar == 0 ? Stan::zdrowa : szybkie_sprawdzenie(d);
  return stan == Stan::zdrowa && rozmiar < NAJMNIEJSZA_BAZA && z_kopia ? Stan::uszkodzona : stan;
}

using Zachowane = std::vector<std::pair<std::string_view, std::string>>;  // companion -> its bytes

fs::path znacznik(const fs::path& d) { return detail::z_przyrostkiem(d, ".naprawa-w-toku"); }
fs::path przywracana(const fs::path& d) { return detail::z_przyrostkiem(d, ".przywracana"); }

// Kept companions that are not (or no longer) beside `baza` are written there; one that cannot
// be written whole is not left there (a run that continues the repair takes a companion
// present for one put back).
void odtworz(const fs::path& baza, const Zachowane& zachowane) {
  for (const auto& [suf, bytes] : zachowane) {
    const fs::path z = detail::z_przyrostkiem(baza, suf);
    if (istnieje(z)) continue;
    try {
      platform::write_file(z, bytes);
    } catch (const std::exception&) {
      std::error_code ec;
      fs::remove(z, ec);
      throw;
    }
  }
}

// The record of the repair under way, written whole or not at all.
void zapisz_znacznik(const fs::path& d, const Informacja& info) {
  const fs::path m = znacznik(d);
  std::error_code ec;
  if (!platform::zapisz_trwale(m, detail::tekst_informacji(info), ec)) throw fs::filesystem_error("zapis", m, ec);
}

// The steps after the damaged file's set-aside name was recorded; each is skipped when an
// earlier, cut-off run already made it, so this both continues and finishes a repair.
Informacja dokoncz(const fs::path& d, Informacja info, const Zachowane& zachowane) {
  const fs::path t = przywracana(d);
  fs::path s = tekst::sciezka(info.uszkodzona);
  const bool kopia_czeka = istnieje(t);
  // The damaged file still has the database's name: no restored copy has replaced it yet.
  if (istnieje(d) && (kopia_czeka || info.przywrocono.empty())) {
    if (istnieje(s)) {
      s = nazwa_odlozonej(d);
      info.uszkodzona = tekst::utf8(s);
    }
    try {
      fs::rename(d, s);
    } catch (...) {
      // Nothing has been changed: what the check's connection removed is put back, as far as
      // it can be (the rename's failure is the one to report).
      try {
        odtworz(d, zachowane);
      } catch (const std::exception&) {
      }
      std::error_code ec;
      fs::remove(t, ec);
      fs::remove(znacznik(d), ec);
      throw;
    }
    detail::krok("odlozona", s);
  }
  if (kopia_czeka || info.przywrocono.empty()) {
    std::error_code ec;
    for (auto suf : detail::TOWARZYSZE) {
      const fs::path z = detail::z_przyrostkiem(d, suf);
      if (!istnieje(z)) continue;
      fs::rename(z, detail::z_przyrostkiem(s, suf), ec);
      // A stale log left beside the restored database would be replayed into it.
      if (ec) fs::remove(z, ec);
    }
    try {
      odtworz(s, zachowane);
    } catch (const std::exception&) {
      // The damaged file's journal is lost; the restored database does not need it.
    }
    detail::krok("towarzysze", s);
  }
  if (kopia_czeka) {
    fs::rename(t, d);
    std::error_code ec;
    platform::utrwal(d.parent_path(), ec);
    detail::krok("przywrocona", d);
  }
  zapisz_informacje(d, info);
  detail::krok("informacja", _plik_informacji(d));
  std::error_code ec;
  fs::remove(znacznik(d), ec);
  return info;
}

}  // namespace

std::optional<Informacja> przywroc_na_zyczenie(const fs::path& d, const fs::path& archiwum, Informacja info,
                                               const std::function<void()>& przed,
                                               const std::vector<std::string>& wymagane) {
  if (detail::przywroc(archiwum, przywracana(d), wymagane, true) != detail::Przywrocenie::przywrocona)
    return std::nullopt;
  try {
    przed();
    zapisz_znacznik(d, info);
  } catch (...) {
    std::error_code ec;
    fs::remove(przywracana(d), ec);
    throw;
  }
  return dokoncz(d, std::move(info), {});
}

std::optional<Informacja> sprawdz_i_napraw(const fs::path& db_path, const fs::path& folder_kopii,
                                           const std::vector<std::string>& wymagane) {
  const fs::path& d = db_path;
  std::error_code ec;
  // What a restore cut off while extracting left (a full copy of the customers' data) goes
  // first, before it takes the room a repair may need.
  fs::remove_all(detail::folder_roboczy(przywracana(d)), ec);
  detail::usun_stare_resztki();
  // A repair that was cut off is finished first, when the files agree with its record: the
  // database is still the damaged one, or gone. A record beside a healthy database is stale
  // (its removal failed, or it was copied with the folder) and is dropped.
  if (auto tekst = wczytaj(znacznik(d))) {
    if (auto info = detail::z_tekstu(*tekst)) {
      const bool kopia_czeka = istnieje(przywracana(d));
      switch (istnieje(d) && (kopia_czeka || info->przywrocono.empty()) ? ocena(d, kopia_czeka) : Stan::uszkodzona) {
        case Stan::nie_ruszac: return std::nullopt;  // cannot be judged now: the next start
        case Stan::uszkodzona: return dokoncz(d, *info, {});
        case Stan::zdrowa: break;
      }
    }
  }
  fs::remove(znacznik(d), ec);
  fs::remove(przywracana(d), ec);  // prepared by a run cut off before it recorded anything

  const auto rozmiar = fs::file_size(d, ec);
  if (ec) return std::nullopt;
  const bool bez_bazy = rozmiar < NAJMNIEJSZA_BAZA;

  // The check's own connection may roll a journal back into the file and delete it: keep the
  // journal as it was, to stand beside the set-aside file (or beside the database again,
  // should setting it aside fail). The log needs no copy: a connection that neither writes
  // nor checkpoints on closing reads it and leaves it as it is (it is removed only beside an
  // empty file, which is not checked), and a copy would cost reading all of it at every start.
  Zachowane zachowane;
  if (const fs::path j = detail::z_przyrostkiem(d, "-journal"); istnieje(j)) {
    if (auto bytes = wczytaj(j)) zachowane.emplace_back("-journal", std::move(*bytes));
  }

  // A file too short to hold a database, which SQLite reads as an empty one, counts as
  // damaged only when a healthy backup can take its place.
  const Stan stan = rozmiar == 0 ? Stan::zdrowa : szybkie_sprawdzenie(d);
  if (stan == Stan::nie_ruszac || (stan == Stan::zdrowa && !bez_bazy)) return std::nullopt;
  const bool tylko_z_kopia = stan == Stan::zdrowa;

  // The restored copy is made beside the database before the damaged file leaves its name.
  Informacja info{"", "", "", platform::now(), std::nullopt};
  const fs::path t = przywracana(d);
  // Newest first, but an archive of a database without a single row only when no archive
  // with data serves: an empty database archived after a failed start never hides the data.
  // A disk that cannot take the copy now ends the start with every file as it was: the
  // next start with room restores it.
  std::vector<fs::path> puste;
  const auto przywrocona = [&](const fs::path& archiwum, bool pusta_tez) {
    switch (detail::przywroc(archiwum, t, wymagane, pusta_tez)) {
      case detail::Przywrocenie::pusta: puste.push_back(archiwum); return false;
      case detail::Przywrocenie::nie: return false;
      case detail::Przywrocenie::przywrocona: break;
    }
    info.przywrocono = tekst::utf8(archiwum.filename());
    try {
      info.kopia_z = czas_pliku(archiwum);
    } catch (const std::exception&) {
    }
    return true;
  };
  bool znaleziona = false;
  for (const fs::path& archiwum : detail::archiwa(folder_kopii))
    if ((znaleziona = przywrocona(archiwum, false))) break;
  for (std::size_t i = 0; !znaleziona && i < puste.size(); ++i) znaleziona = przywrocona(puste[i], true);
  // Too short to be a database, and nothing to restore: a new installation, left alone.
  if (tylko_z_kopia && info.przywrocono.empty()) return std::nullopt;
  detail::krok("kopia", t);

  info.uszkodzona = tekst::utf8(nazwa_odlozonej(d));
  try {
    zapisz_znacznik(d, info);
  } catch (...) {
    // Without the record a cut-off repair could not be finished: change nothing.
    fs::remove(t, ec);
    throw;
  }
  detail::krok("znacznik", znacznik(d));
  return dokoncz(d, info, zachowane);
}

void detail::krok(std::string_view nazwa, const fs::path& sciezka) {
  std::function<void(std::string_view, const fs::path&)> fn;
  {
    std::lock_guard lock(g_krok_mutex);
    fn = g_krok;
  }
  if (fn) fn(nazwa, sciezka);
}

void testing::set_krok(std::function<void(std::string_view, const fs::path&)> fn) {
  std::lock_guard lock(g_krok_mutex);
  g_krok = std::move(fn);
}

}  // namespace kalmero_core::naprawa_bazy
