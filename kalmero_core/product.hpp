// Product identity: the family's product table, each tool's environment variables, per-user
// folders and log file, the product the running program serves, and the account mark.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalmero_core::product {

inline constexpr std::string_view LIB_VERSION = "1.0.0";

struct WindowGeometry {
  int width = 1500;
  int height = 950;
  std::pair<int, int> min_size{1100, 700};
  bool operator==(const WindowGeometry&) const = default;
};

// The immutable identity of one tool. (`short_name` is the record's "short" name.)
struct Product {
  std::string slug;
  std::string name;
  std::string short_name;
  std::string env_prefix;
  int default_port = 0;
  std::string bundle_id;
  std::string db_name;
  WindowGeometry window{};
  // Where users write for help: the address that "napisz do nas" in error messages means.
  // The family shares one supplier, so it is set here once.
  std::string kontakt = "pomoc@kalmero.pl";

  // "{env_prefix}_{suffix}" when set (also when set to ""), else `def`.
  std::string env(std::string_view suffix, std::string_view def = "") const;
  std::string env_name(std::string_view suffix) const;
  // The product's folder in the user's profile; creates nothing.
  std::filesystem::path support_dir() const;
  // The DATA variable when set and not empty, else support_dir()/"data"; creates nothing.
  std::filesystem::path data_dir() const;
  // The PORT variable as a whole number, else `default_port`; never fails.
  int port() const;
  // The HOST variable when set (also when empty), else "127.0.0.1".
  std::string host() const;
  // The log file's path; creates the log's folder (a failure reaches the caller).
  std::filesystem::path log_path() const;
};

extern const Product ARKUSZAN;
extern const Product PLOTERION;
extern const Product TAMPILON;
extern const Product KALMERO_PDF;

// slug -> record, in table order.
extern const std::vector<std::pair<std::string, const Product*>> PRODUCTS;

// Fixes the product the program serves; fills an empty DATA variable. Returns `p`.
const Product& configure(const Product& p, std::string version, const std::filesystem::path& app_root);
bool configured();
// The configured product; throws std::runtime_error before `configure`.
const Product& current();
std::string version();
std::filesystem::path app_root();

// Twelve lowercase hex characters of SHA-256("{login}|{home}").
std::string znak_konta();

}  // namespace kalmero_core::product
