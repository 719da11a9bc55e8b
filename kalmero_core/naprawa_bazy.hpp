// Database check at start-up, repair from the newest healthy backup, and the notice routes.
// Works on files alone (the database, its companions, a folder of ZIP backups), so every
// tool of the family can use it whatever its own backup code.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalmero_core/web.hpp"

namespace kalmero_core::naprawa_bazy {

// What a repair did; also the content of the notice file.
struct Informacja {
  std::string uszkodzona;   // full path of the set-aside damaged database
  std::string przywrocono;  // base name of the restored archive; "" when none was
  std::string kopia_z;      // that archive's modification time, "2026-03-12T08:15"; "" when none
  std::string kiedy;        // time of the repair, "2026-03-12T08:15:02"
  web::Json json() const;
  bool operator==(const Informacja&) const = default;
};

// Checks the database at `db_path` with "PRAGMA quick_check" and, when it is damaged, sets
// it aside with its companions under "{db}.uszkodzona-{stamp}", restores the newest archive
// in `folder_kopii` whose database passes `_baza_zdrowa`, and writes the notice file.
// Absent when the database is healthy, missing, empty, or could not be checked (locked,
// unreadable). Call before the process opens any connection to the database. A failed
// rename of the database and SQLite's NOMEM/MISUSE/RANGE reach the caller.
std::optional<Informacja> sprawdz_i_napraw(const std::filesystem::path& db_path,
                                           const std::filesystem::path& folder_kopii,
                                           const std::vector<std::string>& wymagane = {"settings"});

// The notice file parsed; absent when missing, unreadable or not valid UTF-8 JSON.
std::optional<web::Json> odczytaj(const std::filesystem::path& db_path);
// Deletes the notice file; failures are ignored.
void przeczytane(const std::filesystem::path& db_path);

// Adds GET "/api/naprawa-bazy" and POST "/api/naprawa-bazy/przeczytane" at the front of
// `app`'s routes (GET first); `db_path_fn` is asked at every request.
void zarejestruj_trasy(web::App& app, std::function<std::filesystem::path()> db_path_fn);

// True when the file at `sciezka` opens read-only, passes "PRAGMA quick_check" and has every
// table of `wymagane`. Never throws.
bool _baza_zdrowa(const std::filesystem::path& sciezka, const std::vector<std::string>& wymagane = {"settings"});

// The notice file beside the database: "{db}.naprawa.json".
std::filesystem::path _plik_informacji(const std::filesystem::path& db_path);

}  // namespace kalmero_core::naprawa_bazy
