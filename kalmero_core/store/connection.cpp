#include "kalmero_core/store/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "kalmero_core/naprawa_bazy.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store/koniec.hpp"
#include "kalmero_core/store/uploads.hpp"
#include "kalmero_core/store/wersja.hpp"

namespace kalmero_core::store {

namespace fs = std::filesystem;

fs::path data_dir() { return product::current().data_dir(); }
fs::path upload_dir() { return data_dir() / "uploads"; }
fs::path output_dir() { return data_dir() / "output"; }
fs::path backup_dir() { return data_dir() / "backups"; }
fs::path branding_dir() { return data_dir() / "branding"; }
fs::path db_path() { return data_dir() / product::current().db_name; }

void ensure_dirs() {
  // Customers' files and the database are the account's alone; folders that exist stay as they are.
  for (const fs::path& dir : {data_dir(), upload_dir(), output_dir(), backup_dir(), branding_dir()})
    platform::folder_prywatny(dir);
}

Connection _otworz() {
  const fs::path db = db_path();
  // SQLite would create a missing database readable by everyone (and its "-wal" and "-shm"
  // take the database's mode): create it empty for the account alone first.
  std::error_code ec;
  if (!fs::exists(db, ec) && fs::is_directory(db.parent_path(), ec)) {
    try {
      platform::plik_prywatny(db);
    } catch (const fs::filesystem_error&) {
      // SQLite reports what is wrong when it opens the file.
    }
  }
  Connection c(db, 10'000);
  // The log and its index stay when the last connection closes: on a disk that has filled
  // up, reading and small removals then still work in the space they already hold.
  int trwaly = 1;
  sqlite3_file_control(c.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &trwaly);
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

// The list's order: a page reads only the rows it shows, however many there are.
constexpr const char* INDEKS_CREATED_AT = "uploads_created_at";

// Columns that an `uploads` table of an earlier version may lack, in the order they are added.
constexpr std::array<std::pair<const char*, const char*>, 4> DODANE_KOLUMNY{{
    {"kind", "TEXT DEFAULT ''"},
    {"size", "INTEGER DEFAULT 0"},
    {"sha1", "TEXT DEFAULT ''"},
    {"meta", "TEXT DEFAULT '{}'"},
}};

std::vector<std::string> _kolumny_uploads(Connection& c) {
  std::vector<std::string> kolumny;
  for (const Row& r : c.query("SELECT name FROM pragma_table_info('uploads')")) kolumny.push_back(r.text(0));
  return kolumny;
}

bool _ma(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// True when both tables, every column of `uploads` and its index are there: then the start
// only reads.
bool _schemat_kompletny(Connection& c) {
  std::vector<std::string> nazwy;
  for (const Row& r : c.query("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')"))
    nazwy.push_back(r.text(0));
  if (!_ma(nazwy, "settings") || !_ma(nazwy, "uploads") || !_ma(nazwy, INDEKS_CREATED_AT)) return false;
  const auto kolumny = _kolumny_uploads(c);
  return std::all_of(DODANE_KOLUMNY.begin(), DODANE_KOLUMNY.end(), [&](const auto& k) { return _ma(kolumny, k.first); });
}

// A connection held open from the end of the start-up to the end of the process, and never
// used: while it is open no operation's connection is the last one to close, so none folds
// the log into the database and syncs it on closing, and none rebuilds the log's index on
// opening. The log is still folded in as it grows (SQLite's automatic checkpoint, run by the
// connection that commits past 1000 pages) and when this connection closes (zamknij_baze).
//
// The log keeps its room when the last connection closes (see _otworz), and the frames in it
// would stay valid although they are folded into the database: the next start's first
// connection would read them all back to rebuild the log's index, and then every page through
// it (some 3 ms a MiB of log before the first answer). So once everything is folded in, one
// write (the database's user_version set to itself) lets the log begin anew: the file keeps
// its room and holds one valid frame.
void _odnow_log(Connection& c) noexcept {
  sqlite3_busy_timeout(c.handle(), 0);  // another process at work: it is left as it is
  int w_logu = 0, przeniesione = 0;
  if (sqlite3_wal_checkpoint_v2(c.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &w_logu, &przeniesione) != SQLITE_OK ||
      w_logu <= 1 || przeniesione != w_logu)
    return;
  try {
    const std::int64_t wersja = c.query("PRAGMA user_version").at(0).integer(0);
    c.exec("PRAGMA user_version = " + std::to_string(wersja));
    c.commit();
  } catch (const std::exception&) {
    c.rollback();
  }
}

struct Bezczynne {
  Connection c;
  bool odnow_log = true;  // false: closes without folding its log in
  explicit Bezczynne(Connection polaczenie) : c(std::move(polaczenie)) {}
  Bezczynne(const Bezczynne&) = delete;
  ~Bezczynne() {
    if (odnow_log) _odnow_log(c);
    else sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
};

std::mutex g_bezczynne_mutex;
std::unique_ptr<Bezczynne> g_bezczynne;
std::uint64_t g_numer_bezczynnego = 0;  // counts the idle connections opened

void _bezczynne(std::unique_ptr<Bezczynne> c) {
  std::lock_guard lock(g_bezczynne_mutex);
  // One left by an earlier start closes as it is: the check that follows sees the database
  // as it was.
  if (g_bezczynne) g_bezczynne->odnow_log = false;
  ++g_numer_bezczynnego;
  g_bezczynne.swap(c);  // the old one closes as `c` goes, outside the lock
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::int64_t>> _wersja_bazy() {
  std::lock_guard lock(g_bezczynne_mutex);
  if (!g_bezczynne) return std::nullopt;
  try {
    // The idle connection writes only as it closes: every commit before is another connection's.
    return std::pair{g_numer_bezczynnego, g_bezczynne->c.query("PRAGMA data_version").at(0).integer(0)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void zamknij_baze() {
  std::unique_ptr<Bezczynne> c;
  std::lock_guard lock(g_bezczynne_mutex);
  g_bezczynne.swap(c);  // closes as `c` goes, outside the lock
}

void init() {
  // A database is never checked or repaired under a connection of this process.
  _bezczynne(nullptr);
  ensure_dirs();
  // Durable writes a cut-off run left under their work names (the key, the notice, the
  // repair's record, results): no other process works on this folder while it starts.
  for (const fs::path& folder : {data_dir(), output_dir()}) platform::usun_resztki_zapisu(folder);
  auto naprawa = naprawa_bazy::sprawdz_i_napraw(db_path(), backup_dir());
  // The write lock only when something is missing, so that a start beside another process
  // that is writing never waits for it.
  if (!conn(_schemat_kompletny)) {
    conn([](Connection& c) {
      c.begin_write();
      c.script(TABELE);
      const auto kolumny = _kolumny_uploads(c);
      for (const auto& [nazwa, definicja] : DODANE_KOLUMNY) {
        if (_ma(kolumny, nazwa)) continue;
        // Names and definitions are constants of this file, never outside input.
        c.exec(std::string("ALTER TABLE uploads ADD COLUMN ") + nazwa + " " + definicja);
      }
      c.exec(std::string("CREATE INDEX IF NOT EXISTS ") + INDEKS_CREATED_AT + " ON uploads (created_at)");
    });
  }
  try {
    _bezczynne(std::make_unique<Bezczynne>(_otworz()));
  } catch (const std::exception&) {
    // Without it every operation still works, only slower.
  }
  // After a repair the notice tells how many files were registered again: counted now, before
  // anything is served. Otherwise the files the registry does not know are the hosted
  // application's background work (`zarejestruj_nieznane_pliki`), so that a start never
  // scans the history before it answers.
  if (naprawa) {
    naprawa->zarejestrowano_ponownie = zarejestruj_nieznane_pliki();
    naprawa_bazy::zapisz_informacje(db_path(), *naprawa);
  }
  Json zapisane = get_setting("settings", Json::object()).value_or(Json::object());
  zsynchronizuj_dostep_z_sieci(ustawione(zapisane) ? zapisane : Json::object());
}


}  // namespace kalmero_core::store
