#include "kalmero_core/store/connection.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "kalmero_core/naprawa_bazy.hpp"
#include "kalmero_core/product.hpp"

namespace kalmero_core::store {

namespace fs = std::filesystem;

fs::path data_dir() { return product::current().data_dir(); }
fs::path upload_dir() { return data_dir() / "uploads"; }
fs::path output_dir() { return data_dir() / "output"; }
fs::path backup_dir() { return data_dir() / "backups"; }
fs::path branding_dir() { return data_dir() / "branding"; }
fs::path db_path() { return data_dir() / product::current().db_name; }

void ensure_dirs() {
  for (const fs::path& dir : {data_dir(), upload_dir(), output_dir(), backup_dir(), branding_dir()})
    fs::create_directories(dir);
}

Connection _otworz() {
  Connection c(db_path(), 10'000);
  // A database that refuses a pragma (read-only, locked, not yet a database) is still used:
  // the block's own statements report what is wrong.
  try {
    c.query("PRAGMA journal_mode=WAL");
    c.exec("PRAGMA synchronous=NORMAL");
    c.exec("PRAGMA foreign_keys=ON");
  } catch (const DbError&) {
  }
  return c;
}

namespace {

constexpr const char* TABELE = R"(
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS uploads (
  file_id TEXT PRIMARY KEY,
  filename TEXT,
  path TEXT,
  kind TEXT DEFAULT '',
  pages INTEGER DEFAULT 0,
  size INTEGER DEFAULT 0,
  sha1 TEXT DEFAULT '',
  meta TEXT DEFAULT '{}',
  created_at TEXT
);
)";

// Columns that an `uploads` table of an earlier version may lack, in the order they are added.
constexpr std::array<std::pair<const char*, const char*>, 4> DODANE_KOLUMNY{{
    {"kind", "TEXT DEFAULT ''"},
    {"size", "INTEGER DEFAULT 0"},
    {"sha1", "TEXT DEFAULT ''"},
    {"meta", "TEXT DEFAULT '{}'"},
}};

}  // namespace

namespace {

// One connection held open and never used, from the end of the start-up check to the end of
// the process (a static: closed after everything that opened connections later). Operations
// still open and close their own, but while this one is open, closing theirs neither
// checkpoints the log nor makes the next open rebuild the log's index. The log is still
// checkpointed whenever it passes SQLite's automatic threshold (1,000 pages) at a commit,
// and folded in and removed when this connection closes at exit.
std::mutex _spoczynek_lock;
std::optional<Connection> _spoczynek;

}  // namespace

void init() {
  ensure_dirs();
  {
    // The check must be the first to open the database, also when init runs again.
    std::lock_guard lock(_spoczynek_lock);
    _spoczynek.reset();
  }
  naprawa_bazy::sprawdz_i_napraw(db_path(), backup_dir());
  conn([](Connection& c) {
    c.script(TABELE);
    std::vector<std::string> kolumny;
    for (const Row& r : c.query("PRAGMA table_info(uploads)")) kolumny.push_back(r.text("name"));
    for (const auto& [nazwa, definicja] : DODANE_KOLUMNY) {
      if (std::find(kolumny.begin(), kolumny.end(), nazwa) != kolumny.end()) continue;
      // Names and definitions are constants of this file, never outside input.
      c.exec(std::string("ALTER TABLE uploads ADD COLUMN ") + nazwa + " " + definicja);
    }
  });
  {
    std::lock_guard lock(_spoczynek_lock);
    _spoczynek.emplace(_otworz());
  }
  Json zapisane = get_setting("settings", Json::object()).value_or(Json::object());
  zsynchronizuj_dostep_z_sieci(ustawione(zapisane) ? zapisane : Json::object());
}

std::string _czas_lokalny(const char* fmt, std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string now() { return _czas_lokalny("%Y-%m-%dT%H:%M:%S"); }

}  // namespace kalmero_core::store
