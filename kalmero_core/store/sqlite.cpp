/*
 * Runs SQL over one SQLite connection and copies results into rows that no longer depend on it.
 * exec and query both go through one, which compiles a single statement, while script compiles
 * several in turn; both paths end in run, which binds, opens a transaction if the statement
 * writes, steps and collects rows. That transaction stays open across calls until commit or
 * rollback, and the destructor discards whatever is left. SQLite's refusals pass through fail,
 * which throws a DbError carrying the code, the shortened statement and, where known, the errno
 * behind it.
 */
#include "kalmero_core/store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::store {

namespace {

// Sizes are compared first because std::equal reads as many bytes from b as a holds.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A statement of 250 bytes comes out as its first 200 followed by "...".
std::string shorten(std::string_view sql) {
  constexpr std::size_t max = 200;
  std::string s(sql.substr(0, max));
  std::replace(s.begin(), s.end(), '\n', ' ');
  if (sql.size() > max) s += "...";
  return s;
}

// The first keyword of a statement, upper case, after white space, comments and brackets.
std::string first_word(std::string_view sql) {
  std::size_t i = 0;
  for (;;) {
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
    if (sql.substr(i, 2) == "--") {
      const auto end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string w;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    w += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return w;
}

// Finalizes the statement on every way out, exceptions included. When fail throws, the error has
// already been read from the connection by the time unwinding gets here.
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// The system's failure behind a database error, as the advice knows it: ENOSPC for a full
// disk, EACCES for a database or folder that cannot be written; 0 for any other. `os` is
// SQLite's last system error (errno; a Windows code there), read only for the result codes
// that come from the system.
int _numer_systemu(int code, int os) {
  // The low byte is the primary code: SQLITE_IOERR_WRITE, 778, gives 10, which is SQLITE_IOERR.
  const int primary = code & 0xff;
  int numer = 0;
  if (os != 0 && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL ||
                  primary == SQLITE_READONLY || primary == SQLITE_PERM)) {
    // Maps a Windows code to its errno counterpart. A code without one stays in the system
    // category, and numer remains 0.
    const auto warunek = std::error_code(os, std::system_category()).default_error_condition();
    if (warunek.category() == std::generic_category()) numer = warunek.value();
  }
  if (const auto n = platform::odmowa_dysku(numer)) return *n;
  // Without an answer from the system error, the result code alone decides, so SQLITE_FULL still
  // reports a full disk when no errno was recorded.
  if (primary == SQLITE_FULL) return ENOSPC;
  if (primary == SQLITE_READONLY || primary == SQLITE_PERM) return EACCES;
  return 0;
}

}  // namespace

DbError::DbError(int extended_code, const std::string& message, int numer, std::string sciezka)
    : std::runtime_error(message), extended_code_(extended_code), numer_(numer), sciezka_(std::move(sciezka)) {}

// code() drops the extended part, so SQLITE_BUSY_SNAPSHOT, 517, counts as SQLITE_BUSY, 5.
bool DbError::zajete() const { return code() == SQLITE_BUSY || code() == SQLITE_LOCKED; }

// The path may be empty although numer_ is set, when SQLite gave no file name.
std::optional<errors::BladSystemu> DbError::przyczyna_systemowa() const {
  if (numer_ == 0) return std::nullopt;
  return errors::BladSystemu(numer_, tekst::sciezka(sciezka_));
}

// ---- Row

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

bool Row::has(std::string_view name) const {
  return std::any_of(columns_->begin(), columns_->end(), [&](const std::string& c) { return same_name(c, name); });
}

const Value& Row::operator[](std::size_t i) const {
  if (i >= values_.size()) throw std::out_of_range("brak kolumny na pozycji " + std::to_string(i));
  return values_[i];
}

const Value& Row::operator[](std::string_view name) const {
  // Relies on columns_ and values_ having equal length, which run ensures. Of columns with the
  // same name the first wins.
  for (std::size_t i = 0; i < columns_->size(); ++i)
    if (same_name((*columns_)[i], name)) return values_[i];
  throw std::out_of_range("brak kolumny „" + std::string(name) + "”");
}

Json Row::json() const {
  Json out = Json::object();
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // Keys keep the exact case of the column name. Of identical names the last value stays, unlike
    // look-up by name, which finds the first.
    std::visit([&](const auto& v) { out[(*columns_)[i]] = v; }, values_[i]);
  }
  return out;
}

std::string Row::as_text(const Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto d = std::get_if<double>(&v)) {
    // to_chars writes the shortest text that reads back as the same double, at most 24 characters,
    // so the buffer suffices and r.ec needs no check.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  return "";
}

std::int64_t Row::as_integer(const Value& v) {
  if (auto n = std::get_if<std::int64_t>(&v)) return *n;
  if (auto d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto s = std::get_if<std::string>(&v)) {
    std::int64_t x = 0;
    // Reads the leading digits only: "12abc" gives 12. Text that does not start with a number, or
    // one too large for 64 bits, leaves x at 0.
    std::from_chars(s->data(), s->data() + s->size(), x);
    return x;
  }
  return 0;
}

// ---- Connection

Connection::Connection(const std::filesystem::path& path, int busy_ms) {
  const int rc = sqlite3_open_v2(tekst::utf8(path).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and the message and system error
    // live in it, so both are read before it is closed. The destructor does not run after a
    // throwing constructor, hence the close here.
    const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    const int numer = _numer_systemu(rc, db_ ? sqlite3_system_errno(db_) : 0);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(rc, "SQLite: nie można otworzyć " + tekst::utf8(path) + ": " + msg, numer, numer ? tekst::utf8(path) : "");
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_ms);
}

// The source is left with a null handle, which its destructor accepts: rollback tests for it and
// sqlite3_close_v2 ignores it.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection::~Connection() {
  rollback();
  sqlite3_close_v2(db_);
}

void Connection::fail(int rc, std::string_view sql) const {
  // The connection knows the extended code; rc stands in when there is no handle or it reports 0.
  const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  std::string msg = "SQLite: ";
  msg += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  msg += " [" + std::to_string(code) + "] in: " + shorten(sql);
  // A full disk or a database that cannot be written is told apart from other failures, so
  // that the user gets advice for it.
  const int numer = _numer_systemu(code ? code : rc, db_ ? sqlite3_system_errno(db_) : 0);
  const char* plik = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  throw DbError(code ? code : rc, msg, numer, numer && plik ? plik : "");
}

void Connection::begin_if_write(sqlite3_stmt* stmt, std::string_view sql) {
  // Autocommit is off while a transaction is open, so later writes join it. Asking the compiled
  // statement also catches writes that a keyword would hide, such as "WITH ... INSERT".
  if (!sqlite3_get_autocommit(db_) || sqlite3_stmt_readonly(stmt)) return;
  // Every statement that SQLite does not call read-only joins the block's transaction, however
  // it is written; only those that cannot run inside one (VACUUM, PRAGMAs) run on their own.
  static constexpr std::string_view alone[] = {"VACUUM", "PRAGMA"};
  const std::string w = first_word(sql);
  if (std::find(std::begin(alone), std::end(alone), w) != std::end(alone)) return;
  begin_immediate();
}

void Connection::begin_immediate() {
  // IMMEDIATE takes the write lock at once, so a second writer waits in the busy timeout
  // instead of failing on a lock upgrade.
  const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, "BEGIN IMMEDIATE");
}

void Connection::begin_write() {
  if (!in_transaction()) begin_immediate();
}

std::vector<Row> Connection::run(sqlite3_stmt* stmt, std::string_view sql, const Params& params, bool keep_rows) {
  // A mismatch is refused before anything runs, since SQLite would silently read an unbound
  // parameter as NULL.
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size())
    throw DbError(SQLITE_RANGE, "SQLite: podano " + std::to_string(params.size()) + " parametrów, a oczekiwano " +
                                    std::to_string(expected) + " w: " + shorten(sql));
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int pos = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    // SQLite numbers parameters from 1. Text is bound with its length, so embedded zero bytes
    // survive, and SQLITE_TRANSIENT makes SQLite take its own copy.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) rc = sqlite3_bind_null(stmt, pos);
          else if constexpr (std::is_same_v<T, std::int64_t>) rc = sqlite3_bind_int64(stmt, pos, v);
          else if constexpr (std::is_same_v<T, double>) rc = sqlite3_bind_double(stmt, pos, v);
          else rc = sqlite3_bind_text64(stmt, pos, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        },
        params[i]);
    if (rc != SQLITE_OK) fail(rc, sql);
  }
  // Comes after binding, so a failed bind opens no transaction, and before the first step, so the
  // write is already inside it. If a step fails, run does not roll back; that is left to the
  // owner.
  begin_if_write(stmt, sql);

  std::vector<Row> rows;
  std::shared_ptr<std::vector<std::string>> columns;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc, sql);
    // Unwanted rows are still stepped through, so that the statement runs to its end.
    if (!keep_rows) continue;
    const int n = sqlite3_column_count(stmt);
    // Names are copied once, at the first row, and shared by all rows of the result.
    if (!columns) {
      columns = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) columns->emplace_back(sqlite3_column_name(stmt, i));
    }
    std::vector<Value> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i))); break;
        case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt, i)); break;
        case SQLITE_NULL: values.emplace_back(nullptr); break;
        default: {
          // Text and BLOBs both land here. The pointer is fetched before the length, as SQLite
          // advises, and is null for an empty BLOB.
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          values.emplace_back(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        }
      }
    }
    rows.emplace_back(columns, std::move(values));
  }
  return rows;
}

std::vector<Row> Connection::one(std::string_view sql, const Params& params, bool keep_rows) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) fail(rc, sql);
  // SQLite compiles only the first statement and points tail past it. "DELETE FROM a; " passes,
  // while a second statement, or even a comment after the semicolon, is refused before anything
  // runs.
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == ';'; }))
    throw DbError(SQLITE_MISUSE, "SQLite: jedno polecenie naraz (kilka: script): " + shorten(sql));
  if (!stmt) return {};  // only white space or a comment
  return run(stmt.get(), sql, params, keep_rows);
}

std::int64_t Connection::exec(std::string_view sql, const Params& params) {
  one(sql, params, false);
  // SQLite counts the latest INSERT, UPDATE or DELETE on the connection, so the number has meaning
  // only after one of those.
  return sqlite3_changes64(db_);
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) { return one(sql, params, true); }

void Connection::script(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  // Each statement runs before the next is compiled, because a later one may need a table that an
  // earlier one creates. A "?" in a script fails in run, as no parameters are passed.
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    Stmt stmt(raw);
    const std::string_view text(p, static_cast<std::size_t>(tail - p));
    if (rc != SQLITE_OK) fail(rc, std::string_view(p, static_cast<std::size_t>(end - p)));
    // Trailing space or a comment compiles to no statement; p still advances to tail, which ends
    // the loop.
    if (stmt) run(stmt.get(), text, {}, false);
    p = tail;
  }
}


// Asks SQLite instead of keeping a flag, so a BEGIN sent as SQL or a rollback made by SQLite
// itself is seen too.
bool Connection::in_transaction() const { return !sqlite3_get_autocommit(db_); }

void Connection::commit() {
  if (!in_transaction()) return;
  // A COMMIT refused as busy leaves the transaction open, so the caller may try again or roll
  // back.
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, "COMMIT");
}

void Connection::rollback() noexcept {
  // The null test serves a moved-from connection. The result is ignored because the destructor
  // calls this and nothing may be thrown.
  if (db_ && in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace kalmero_core::store
