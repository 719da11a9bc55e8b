// GET /api/raport-pomocy: what support needs to follow an error mark, in one ZIP archive —
// the version and the system, the settings, the last 5 MiB of the log and the list of the data
// folder's files (names and sizes, no content). Nothing secret goes in: the access key is
// neither a setting in it nor anywhere in its texts.
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include "app.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/tekst.hpp"

namespace tampilon {

namespace {

namespace fs = std::filesystem;
namespace web = kalmero_core::web;
namespace store = kalmero_core::store;
namespace platform = kalmero_core::platform;
namespace product = kalmero_core::product;
using kalmero_core::Json;

constexpr std::uintmax_t NAJWYZEJ_LOGU = 5 * 1024 * 1024;
constexpr const char* ZAMIAST_KLUCZA = "[klucz dostępu usunięty]";

// The last `ile` bytes of a file ("" when it cannot be read).
std::string _koniec_pliku(const fs::path& p, std::uintmax_t ile) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return "";
  f.seekg(0, std::ios::end);
  const auto rozmiar = static_cast<std::uintmax_t>(std::max<std::streamoff>(f.tellg(), 0));
  f.seekg(static_cast<std::streamoff>(rozmiar - std::min(rozmiar, ile)));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The log's last 5 MiB: its earlier generation (".1") first when the log itself is shorter.
std::string _log() {
  const fs::path log = product::current().log_path();
  std::string tresc = _koniec_pliku(log, NAJWYZEJ_LOGU);
  if (tresc.size() < NAJWYZEJ_LOGU) tresc = _koniec_pliku(fs::path(log) += ".1", NAJWYZEJ_LOGU - tresc.size()) + tresc;
  return tresc;
}

std::string _system() {
  std::string opis = kalmero_core::platform::platform_id();
#ifndef _WIN32
  struct utsname u {};
  if (::uname(&u) == 0) opis += std::string(" (") + u.sysname + " " + u.release + ", " + u.machine + ")";
#endif
  return opis;
}

// Every file under the data folder: its path there and its size, one a line.
std::string _pliki_danych() {
  std::string lista;
  std::error_code ec;
  const fs::path dane = store::data_dir();
  for (auto it = fs::recursive_directory_iterator(dane, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const auto rozmiar = it->file_size(e2);
    lista += kalmero_core::tekst::utf8(it->path().lexically_relative(dane)) + "\t" +
             (e2 ? std::string("?") : std::to_string(rozmiar)) + "\n";
  }
  return lista;
}

// The report's texts, each under its name in the archive.
std::vector<std::pair<std::string, std::string>> _tresci() {
  const auto& p = product::current();
  Json ustawienia = store::settings(Json::object());
  Json informacje = {{"program", p.short_name},
                     {"wersja", product::version()},
                     {"system", _system()},
                     {"utworzono", platform::now()},
                     {"folder_danych", kalmero_core::tekst::utf8(store::data_dir())},
                     {"log", kalmero_core::tekst::utf8(p.log_path())},
                     {"ustawienia", ustawienia}};
  std::vector<std::pair<std::string, std::string>> tresci = {
      {"informacje.json", informacje.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"},
      {"pliki-danych.txt", _pliki_danych()},
      {"log.txt", _log()}};
  // Wherever the key might stand (a line of the log, a value someone stored), it does not leave.
  const std::string klucz = store::klucz_dostepu();
  if (!klucz.empty())
    for (auto& [nazwa, tresc] : tresci)
      for (auto i = tresc.find(klucz); i != std::string::npos; i = tresc.find(klucz, i))
        tresc.replace(i, klucz.size(), ZAMIAST_KLUCZA);
  return tresci;
}

[[noreturn]] void _nie_powstal(const std::string& powod) {
  throw std::runtime_error("raport dla pomocy technicznej nie powstał: " + powod);
}

// The archive, made in memory.
std::string _archiwum(const std::vector<std::pair<std::string, std::string>>& tresci) {
  zip_error_t blad;
  zip_error_init(&blad);
  zip_source_t* zrodlo = zip_source_buffer_create(nullptr, 0, 0, &blad);
  if (!zrodlo) _nie_powstal(zip_error_strerror(&blad));
  zip_t* z = zip_open_from_source(zrodlo, ZIP_TRUNCATE, &blad);
  if (!z) {
    zip_source_free(zrodlo);
    _nie_powstal(zip_error_strerror(&blad));
  }
  zip_source_keep(zrodlo);  // read back after the archive is closed
  for (const auto& [nazwa, tresc] : tresci) {
    zip_source_t* plik = zip_source_buffer(z, tresc.data(), tresc.size(), 0);
    if (!plik || zip_file_add(z, nazwa.c_str(), plik, ZIP_FL_ENC_UTF_8) < 0) {
      if (plik) zip_source_free(plik);
      const std::string powod = zip_strerror(z);
      zip_discard(z);
      zip_source_free(zrodlo);
      _nie_powstal(powod);
    }
  }
  if (zip_close(z) != 0) {
    const std::string powod = zip_strerror(z);
    zip_discard(z);
    zip_source_free(zrodlo);
    _nie_powstal(powod);
  }
  std::string bajty;
  zip_stat_t st;
  if (zip_source_stat(zrodlo, &st) == 0 && zip_source_open(zrodlo) == 0) {
    bajty.resize(st.size);
    const zip_int64_t przeczytane = zip_source_read(zrodlo, bajty.data(), st.size);
    zip_source_close(zrodlo);
    if (przeczytane < 0 || static_cast<zip_uint64_t>(przeczytane) != st.size) bajty.clear();
  }
  zip_source_free(zrodlo);
  if (bajty.empty()) _nie_powstal("archiwum nie dało się odczytać");
  return bajty;
}

}  // namespace

void dodaj_trase_raportu(web::App& app) {
  app.get("/api/raport-pomocy", [](const web::Request& req) {
    // The log and the data folder's list are this computer's business.
    if (!web::ten_komputer(req))
      throw web::HttpException(403, "Raport dla pomocy technicznej można zapisać tylko na komputerze, na którym "
                                    "program działa.");
    web::Response r;
    r.content_type = "application/zip";
    r.body = _archiwum(_tresci());
    std::string stamp = platform::now();  // "2026-03-12T08:15:02" → "20260312-081502"
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    std::replace(stamp.begin(), stamp.end(), 'T', '-');
    const std::string nazwa = product::current().slug + "-raport-" + stamp + ".zip";
    for (const auto& [k, v] : kalmero_core::errors::naglowek_pobierania(nazwa)) r.headers.set(k, v);
    return r;
  });
}

}  // namespace tampilon
