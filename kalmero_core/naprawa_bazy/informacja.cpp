/*
 * Turns a repair's description into one line of JSON and back, and writes, reads and deletes the
 * notice file beside the database. The repair's in-progress record uses the same text, so the keys
 * written by json() must stay those z_tekstu() looks up. odczytaj() returns whatever JSON the
 * notice holds, without z_tekstu()'s checks.
 */
#include <fstream>
#include <sstream>

#include "kalmero_core/naprawa_bazy/detail.hpp"
#include "kalmero_core/platform.hpp"

namespace kalmero_core::naprawa_bazy {

namespace fs = std::filesystem;

Json Informacja::json() const {
  Json j{{"uszkodzona", uszkodzona}, {"przywrocono", przywrocono}, {"kopia_z", kopia_z}, {"kiedy", kiedy}};
  // Left out rather than written as null when unset; z_tekstu() does not read it back.
  if (zarejestrowano_ponownie) j["zarejestrowano_ponownie"] = *zarejestrowano_ponownie;
  return j;
}

fs::path _plik_informacji(const fs::path& db_path) { return detail::z_przyrostkiem(db_path, ".naprawa.json"); }

std::string detail::tekst_informacji(const Informacja& info) {
  const Json j = info.json();
  std::string text = "{";
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Only the opening brace is there before the first member, so that one gets no separator.
    if (text.size() > 1) text += ", ";
    text += dump_json(it.key()) + ": " + dump_json(it.value());
  }
  return text + "}";
}

std::optional<Informacja> detail::z_tekstu(const std::string& tekst) {
  const auto j = parse_json(tekst);
  if (!j || !j->is_object()) return std::nullopt;
  Informacja info;
  for (auto [pole, klucz] : {std::pair{&info.uszkodzona, "uszkodzona"}, std::pair{&info.przywrocono, "przywrocono"},
                             std::pair{&info.kopia_z, "kopia_z"}, std::pair{&info.kiedy, "kiedy"}}) {
    // An empty string passes here, as "przywrocono" is empty when no archive was restored.
    if (!j->contains(klucz) || !(*j)[klucz].is_string()) return std::nullopt;
    *pole = (*j)[klucz].get<std::string>();
  }
  // A continued repair renames the damaged database to this path, so it cannot be empty.
  if (info.uszkodzona.empty()) return std::nullopt;
  return info;
}

void zapisz_informacje(const fs::path& db, const Informacja& info) {
  std::error_code ec;
  platform::zapisz_trwale(_plik_informacji(db), detail::tekst_informacji(info), ec);
}

std::optional<Json> odczytaj(const fs::path& db_path) {
  std::ifstream in(_plik_informacji(db_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return parse_json(text.str());  // rejects invalid UTF-8 as well
}

void przeczytane(const fs::path& db_path) {
  std::error_code ec;
  fs::remove(_plik_informacji(db_path), ec);
}

}  // namespace kalmero_core::naprawa_bazy
