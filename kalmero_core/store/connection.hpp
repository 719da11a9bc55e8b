// Data folders, the scoped SQLite connection and the JSON settings.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kalmero_core/store/sqlite.hpp"
#include "kalmero_core/json.hpp"

namespace kalmero_core::store {

// Paths, computed from the current product at every call; none creates anything. Before
// `product::configure` they throw std::runtime_error.
std::filesystem::path data_dir();
std::filesystem::path upload_dir();
std::filesystem::path output_dir();
std::filesystem::path backup_dir();
std::filesystem::path branding_dir();
std::filesystem::path db_path();

// Creates the data folder, "uploads", "output", "backups" and "branding" (with parents);
// an OS failure reaches the caller as std::filesystem::filesystem_error.
void ensure_dirs();

// Opens the database at `db_path()` as every store operation does: busy timeout 10 s, then
// the pragmas journal_mode=WAL, synchronous=NORMAL, foreign_keys=ON (their failures ignored).
Connection _otworz();

// Runs `block(Connection&)` on a fresh connection and returns its result. The block's writes
// form one transaction, committed when it returns and discarded when it throws (the failure
// is passed on); the connection is closed in both cases.
template <class F>
auto conn(F&& block) -> std::invoke_result_t<F, Connection&> {
  Connection c = _otworz();
  if constexpr (std::is_void_v<std::invoke_result_t<F, Connection&>>) {
    std::forward<F>(block)(c);
    c.commit();
  } else {
    auto result = std::forward<F>(block)(c);
    c.commit();
    return result;
  }
}

// Start-up: folders, the database check and repair, both tables (the old `uploads` brought up
// to date), and the network flag brought in line with the stored settings. From then until
// the next init() or the end of the process, one idle connection keeps the database's log
// and its index open, so that opening and closing a connection per operation stays cheap.
void init();

// ---- Settings: JSON values under text keys (table `settings`).

// `v` as JSON text for the database, non-ASCII kept as itself. Text that is not valid UTF-8
// cannot be encoded: it throws (nlohmann::json::type_error) rather than be stored altered.
std::string _json_do_bazy(const Json& v);

// The stored value of `key`; `def` when there is no row or its text is not JSON. A stored
// null comes back as null.
std::optional<Json> get_setting(const std::string& key, std::optional<Json> def = std::nullopt);
// Stores `value` under `key` (non-ASCII kept as itself); "settings" also updates the flag.
void set_setting(const std::string& key, const Json& value);
// Removes `key`; a missing key is no error. Never touches the flag.
void delete_setting(const std::string& key);
// The stored settings object merged over `defaults` (stored members win, extra ones kept).
// Throws std::runtime_error when the stored value is set but not an object.
Json settings(const Json& defaults);
// Sets the members of `patch` whose keys are accepted (`allowed` when given, else the keys
// of `defaults`), always stores the merged object, and returns it.
Json update_settings(const Json& defaults, const Json& patch = nullptr,
                     const std::optional<std::vector<std::string>>& allowed = std::nullopt);
// The flag file in the data folder that tells the next start to answer the whole network.
inline constexpr const char* FLAGA_SIECI = "lan_enabled";
// Creates the flag (content "1") when `ustawienia` is an object whose
// `lan_full_access` is set, else removes it. OS errors are ignored.
void zsynchronizuj_dostep_z_sieci(const Json& ustawienia);

// ---- The access key other machines of the network need: the file "klucz_dostepu" in the data
// folder, readable by this account alone, holding 128 random bits as 32 hexadecimal digits.
// The stored key; "" when there is none or it cannot be read.
std::string klucz_dostepu();
// The stored key, made first when there is none. Throws when it cannot be made.
std::string zapewnij_klucz_dostepu();
// Replaces the key by a new one (every other machine must come in anew) and returns it.
// Throws when it cannot be stored; the old key then stays.
std::string nowy_klucz_dostepu();

}  // namespace kalmero_core::store
