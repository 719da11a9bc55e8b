// A small typed wrapper over one SQLite connection: statements with bound parameters, rows
// addressable by column name and by position, scripts, and the store's transaction rule
// (the first statement that SQLite does not call read-only opens one transaction that the
// owner commits or discards).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kalmero_core/errors.hpp"
#include "kalmero_core/json.hpp"
#include "kalmero_core/tekst.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kalmero_core::store {

// A database failure: SQLite's message, its extended result code and the statement concerned.
// A failure caused by the system also carries its errno and the database file: ENOSPC for a
// full disk, EACCES for a database or folder that cannot be written (read-only included).
class DbError : public std::runtime_error, public errors::PrzyczynaBledu {
 public:
  DbError(int extended_code, const std::string& message, int numer = 0, std::string sciezka = {});
  // The system's failure (errno and database file) when one is known, for the error layer.
  std::optional<errors::BladSystemu> przyczyna_systemowa() const override;
  // Busy or locked: another connection held the database beyond the busy timeout.
  bool zajete() const override;
  int extended_code() const { return extended_code_; }
  int code() const { return extended_code_ & 0xff; }  // the primary result code
  int numer() const { return numer_; }                 // errno; 0 when none is known
  const std::string& sciezka() const { return sciezka_; }

 private:
  int extended_code_;
  int numer_;
  std::string sciezka_;
};


// A value bound to a parameter or read from a column (BLOBs are read as bytes in a string).
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One result row. Look-up by name ignores ASCII case; an unknown name or position throws
// std::out_of_range.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  const std::vector<std::string>& columns() const { return *columns_; }
  std::size_t size() const { return values_.size(); }
  bool has(std::string_view name) const;

  const Value& operator[](std::size_t i) const;
  const Value& operator[](std::string_view name) const;

  // Converting readers: NULL reads as "" / 0 / 0.0; numbers as their text and back.
  bool is_null(std::size_t i) const { return std::holds_alternative<std::nullptr_t>((*this)[i]); }
  bool is_null(std::string_view n) const { return std::holds_alternative<std::nullptr_t>((*this)[n]); }
  std::string text(std::size_t i) const { return as_text((*this)[i]); }
  std::string text(std::string_view n) const { return as_text((*this)[n]); }
  std::int64_t integer(std::size_t i) const { return as_integer((*this)[i]); }
  std::int64_t integer(std::string_view n) const { return as_integer((*this)[n]); }

  // Every column as a JSON object member (null, integer, number or text), in column order.
  Json json() const;

  static std::string as_text(const Value& v);
  static std::int64_t as_integer(const Value& v);

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// Turns a C++ argument into a bound value: text, integers, bool (0/1), floating point,
// nullptr, std::optional (absent binds NULL).
inline Value to_value(const Value& v) { return v; }
inline Value to_value(std::nullptr_t) { return nullptr; }
inline Value to_value(std::string_view s) { return std::string(s); }
inline Value to_value(const std::string& s) { return s; }
inline Value to_value(const char* s) { return s ? Value(std::string(s)) : Value(nullptr); }
inline Value to_value(const std::filesystem::path& p) { return tekst::utf8(p); }
template <class T>
  requires std::is_arithmetic_v<T>
Value to_value(T x) {
  if constexpr (std::is_floating_point_v<T>) return static_cast<double>(x);
  else return static_cast<std::int64_t>(x);
}
template <class T>
Value to_value(const std::optional<T>& o) {
  return o ? to_value(*o) : Value(nullptr);
}

using Params = std::vector<Value>;

// One open connection, used by the thread that opened it only. Closing it while a
// transaction is open discards the transaction.
class Connection {
 public:
  // Opens (creating when missing) the database at `path` with a busy timeout of `busy_ms`.
  explicit Connection(const std::filesystem::path& path, int busy_ms = 10'000);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;

  // One statement with positional parameters ("?"); returns the number of rows changed.
  std::int64_t exec(std::string_view sql, const Params& params);
  template <class... A>
  std::int64_t exec(std::string_view sql, const A&... params) {
    return exec(sql, Params{to_value(params)...});
  }

  // One statement; every row it returns.
  std::vector<Row> query(std::string_view sql, const Params& params);
  template <class... A>
  std::vector<Row> query(std::string_view sql, const A&... params) {
    return query(sql, Params{to_value(params)...});
  }

  // The first row, absent when there is none.
  template <class... A>
  std::optional<Row> query_one(std::string_view sql, const A&... params) {
    auto rows = query(sql, params...);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  }

  // Several statements separated by ";", without parameters.
  void script(std::string_view sql);

  bool in_transaction() const;
  // Opens the write transaction now (BEGIN IMMEDIATE), so that what the block reads next
  // cannot change before it writes; a no-op inside a transaction.
  void begin_write();
  // Commits the open transaction, if any.
  void commit();
  // Discards the open transaction, if any; never throws.
  void rollback() noexcept;

  sqlite3* handle() const { return db_; }

 private:
  std::vector<Row> run(sqlite3_stmt* stmt, std::string_view sql, const Params& params, bool keep_rows);
  std::vector<Row> one(std::string_view sql, const Params& params, bool keep_rows);
  void begin_if_write(sqlite3_stmt* stmt, std::string_view sql);
  void begin_immediate();
  [[noreturn]] void fail(int rc, std::string_view sql) const;

  sqlite3* db_ = nullptr;
};

}  // namespace kalmero_core::store
