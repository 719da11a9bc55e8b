#include <algorithm>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/store/connection.hpp"

namespace kalmero_core::store {

namespace fs = std::filesystem;

std::string _json_do_bazy(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::strict); }

namespace {

std::optional<Json> _odczytaj(Connection& c, const std::string& key, std::optional<Json> def) {
  auto row = c.query_one("SELECT value FROM settings WHERE key = ?", key);
  if (!row) return def;
  auto value = parse_json(row->text("value"));
  if (!value) return def;
  return value;
}

void _zapisz(Connection& c, const std::string& key, const std::string& text) {
  c.exec("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
         text);
}

// The stored settings object (as read on `c`) merged over `defaults`.
Json _scalone(Connection& c, const Json& defaults) {
  Json zapisane = _odczytaj(c, "settings", std::nullopt).value_or(Json::object());
  if (!ustawione(zapisane)) zapisane = Json::object();
  if (!zapisane.is_object())
    throw std::runtime_error("Zapisane ustawienia programu są uszkodzone: wartość „settings” nie jest obiektem JSON.");
  Json wynik = defaults.is_object() ? defaults : Json::object();
  for (const auto& [k, v] : zapisane.items()) wynik[k] = v;
  return wynik;
}

}  // namespace

std::optional<Json> get_setting(const std::string& key, std::optional<Json> def) {
  return conn([&](Connection& c) { return _odczytaj(c, key, std::move(def)); });
}

void set_setting(const std::string& key, const Json& value) {
  const std::string text = _json_do_bazy(value);
  conn([&](Connection& c) { _zapisz(c, key, text); });
  if (key == "settings") zsynchronizuj_dostep_z_sieci(value);
}

void delete_setting(const std::string& key) {
  conn([&](Connection& c) { c.exec("DELETE FROM settings WHERE key = ?", key); });
}

Json settings(const Json& defaults) {
  return conn([&](Connection& c) { return _scalone(c, defaults); });
}

Json update_settings(const Json& defaults, const Json& patch, const std::optional<std::vector<std::string>>& allowed) {
  const auto przyjety = [&](const std::string& k) {
    if (allowed) return std::find(allowed->begin(), allowed->end(), k) != allowed->end();
    return defaults.is_object() && defaults.contains(k);
  };
  // Read and write in one write transaction: two updates of different keys at once each see
  // the other's change, and none is lost.
  Json biezace = conn([&](Connection& c) {
    c.begin_write();
    Json wynik = _scalone(c, defaults);
    if (patch.is_object())
      for (const auto& [k, v] : patch.items())
        if (przyjety(k)) wynik[k] = v;
    _zapisz(c, "settings", _json_do_bazy(wynik));
    return wynik;
  });
  zsynchronizuj_dostep_z_sieci(biezace);
  return biezace;
}

void zsynchronizuj_dostep_z_sieci(const Json& ustawienia) {
  const fs::path flaga = data_dir() / FLAGA_SIECI;
  const bool wlaczony = ustawienia.is_object() && ustawienia.contains("lan_full_access") &&
                        ustawione(ustawienia.at("lan_full_access"));
  // Best effort: the flag only carries the setting to the next start.
  std::error_code ec;
  if (!wlaczony) {
    fs::remove(flaga, ec);
  } else {
    if (!fs::exists(flaga, ec) && !ec) platform::zapisz_trwale(flaga, "1", ec);
    // The key other machines will need is made when access is first turned on.
    try {
      (void)zapewnij_klucz_dostepu();
    } catch (...) {
    }
  }
}

}  // namespace kalmero_core::store
