/*
 * Looks into an SQLite database file read-only and answers two questions: whether a table of its
 * own holds a row, and whether the file passes SQLite's quick check and has the tables asked for.
 * Each answer opens its own connection and reads through one helper, which gives a query's first
 * column. A database error makes the answer false, so false means either "no" or "could not be
 * read".
 */
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalmero_core/naprawa_bazy/detail.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::naprawa_bazy {

namespace {

// The path as an SQLite URI: every byte outside the unreserved set and "/" is
// percent-encoded, so a "?", "#" or "%" in a folder name cannot add URI parameters or
// change the file that is opened.
std::string uri_pliku(const std::filesystem::path& p) {
  const auto zwykly = [](unsigned char c) { return tekst::nierezerwowany(c) || c == '/' || c == ':'; };
  const std::u8string u = p.generic_u8string();
  // The path "/a b/x.db" becomes "file:/a%20b/x.db?mode=ro".
  return "file:" + tekst::koduj_procenty({reinterpret_cast<const char*>(u.data()), u.size()}, zwykly) + "?mode=ro";
}

struct Zamykacz {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalizator {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The first column of every row of `sql`; absent on any database error.
std::optional<std::vector<std::string>> kolumna(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
  std::unique_ptr<sqlite3_stmt, Finalizator> stmt(raw);
  std::vector<std::string> out;
  int rc;
  // Any code but a row ends the loop; only SQLITE_DONE proves the list whole, so rows read before
  // an error are dropped.
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(raw, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  return out;
}

std::unique_ptr<sqlite3, Zamykacz> otworz_do_odczytu(const std::filesystem::path& sciezka) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri_pliku(sciezka).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // SQLite can hand back a handle even when the open fails, so it is owned before `rc` is looked
  // at.
  std::unique_ptr<sqlite3, Zamykacz> db(raw);
  if (rc != SQLITE_OK) return nullptr;
  // A query waits up to 10 seconds for another connection's lock before it fails.
  sqlite3_busy_timeout(raw, 10'000);
  return db;
}

}  // namespace

bool detail::ma_wiersze(const std::filesystem::path& sciezka) {
  const auto db = otworz_do_odczytu(sciezka);
  if (!db) return false;
  const auto tabele = kolumna(db.get(), "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  if (!tabele) return false;
  return std::any_of(tabele->begin(), tabele->end(), [&](const std::string& t) {
    std::string cytowana = "\"";
    // A quote inside a name is doubled: a"b is queried as "a""b".
    for (char c : t) cytowana += c == '"' ? std::string("\"\"") : std::string(1, c);
    const auto wiersz = kolumna(db.get(), ("SELECT 1 FROM " + cytowana + "\" LIMIT 1").c_str());
    // A table that cannot be read counts as empty, and the search goes on.
    return wiersz && !wiersz->empty();
  });
}

bool _baza_zdrowa(const std::filesystem::path& sciezka, const std::vector<std::string>& wymagane) {
  const auto db = otworz_do_odczytu(sciezka);
  if (!db) return false;
  sqlite3* raw = db.get();
  const auto wynik = kolumna(raw, "PRAGMA quick_check");
  if (!wynik || wynik->empty() || wynik->front() != "ok") return false;
  const auto tabele = kolumna(raw, "SELECT name FROM sqlite_master WHERE type='table'");
  if (!tabele) return false;
  // With no required tables the quick check alone decides.
  return std::all_of(wymagane.begin(), wymagane.end(), [&](const std::string& t) {
    return std::find(tabele->begin(), tabele->end(), t) != tabele->end();
  });
}

}  // namespace kalmero_core::naprawa_bazy
