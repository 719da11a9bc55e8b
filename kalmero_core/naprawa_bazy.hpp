// Database check at start-up, repair from the newest healthy backup, and its notice.
// Works on files alone (the database, its companions, a folder of ZIP backups), so every
// tool of the family can use it whatever its own backup code.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalmero_core/json.hpp"

namespace kalmero_core::naprawa_bazy {

// What a repair did; also the content of the notice file.
struct Informacja {
  std::string uszkodzona;   // full path of the set-aside damaged database
  std::string przywrocono;  // base name of the restored archive; "" when none was
  std::string kopia_z;      // that archive's modification time, "2026-03-12T08:15"; "" when none
  std::string kiedy;        // time of the repair, "2026-03-12T08:15:02"
  // Files in the uploads folder that the restored registry did not know and that were
  // registered again; set by the store's start-up after a repair.
  std::optional<int> zarejestrowano_ponownie;
  Json json() const;
  bool operator==(const Informacja&) const = default;
};

// Checks the database at `db_path` with "PRAGMA quick_check" and, when it is damaged, sets
// it aside with its companions under "{db}.uszkodzona-{stamp}", restores the newest archive
// in `folder_kopii` whose database passes `_baza_zdrowa`, and writes the notice file. A file
// too short to hold a database (0 bytes included) counts as damaged when a healthy archive
// exists, else as a new installation. An archive of a database without a single row is taken
// only when no archive with data serves. The restored copy is prepared beside the database (in
// the work folder ".naprawa-robocza" beside it, removed by the next call when a repair is cut
// off) and the steps are recorded in "{db}.naprawa-w-toku", so that a repair cut off at any
// point is finished by the next call; a record beside a healthy database is dropped unheeded.
// Absent when the database is healthy, missing, empty without a backup, or could not be
// checked (locked, unreadable). Call before the process opens any connection to the database.
// A disk that cannot take the restored copy now (full, not writable) throws
// std::filesystem::filesystem_error (ENOSPC or EACCES) with every file as it was, as does a
// failed rename of the database; SQLite's NOMEM/MISUSE/RANGE reach the caller too.
std::optional<Informacja> sprawdz_i_napraw(const std::filesystem::path& db_path,
                                           const std::filesystem::path& folder_kopii,
                                           const std::vector<std::string>& wymagane = {"settings"});

// Puts the database of `archiwum` in place of the database at `db_path` because the user asked
// for it (the database may be healthy): the archive's database is prepared beside it (healthy
// copies only, an empty one included), `przed` runs (the caller's last work on the current
// database; a throw there leaves every file as it was), the step is recorded, the current database and its
// companions set aside under `info.uszkodzona` (never deleted; another free name when that one
// is taken), the copy renamed into place, and `info` written as the notice. Returns what was
// done; absent, with every file as it was, when the archive cannot serve. A disk that refuses
// the copy throws std::filesystem::filesystem_error (ENOSPC or EACCES). A run cut off before
// the copy took the database's name leaves the database as it was (the next start drops the
// record beside a healthy database). Call with no connection open to the database.
std::optional<Informacja> przywroc_na_zyczenie(const std::filesystem::path& db_path,
                                               const std::filesystem::path& archiwum, Informacja info,
                                               const std::function<void()>& przed,
                                               const std::vector<std::string>& wymagane = {"settings"});

// The notice file parsed; absent when missing, unreadable or not valid UTF-8 JSON.
std::optional<Json> odczytaj(const std::filesystem::path& db_path);
// Deletes the notice file; failures are ignored.
void przeczytane(const std::filesystem::path& db_path);
// Writes `info` as the notice file (replacing an earlier one); failures are ignored.
void zapisz_informacje(const std::filesystem::path& db_path, const Informacja& info);

// True when the file at `sciezka` opens read-only, passes "PRAGMA quick_check" and has every
// table of `wymagane`. Never throws.
bool _baza_zdrowa(const std::filesystem::path& sciezka, const std::vector<std::string>& wymagane = {"settings"});

// The notice file beside the database: "{db}.naprawa.json".
std::filesystem::path _plik_informacji(const std::filesystem::path& db_path);

}  // namespace kalmero_core::naprawa_bazy
