// Uploads, results and their downloads, and the daily clean-up of both.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "app.hpp"
#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/tekst.hpp"

namespace tampilon {

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
namespace errors = kalmero_core::errors;
namespace platform = kalmero_core::platform;
using kalmero_core::Json;
using kalmero_core::web::Request;
using kalmero_core::web::Response;

constexpr const char* _RODZAJ = "plik";
constexpr const char* _PREFIKS_ZESTAWIENIA = "zestawienie-";
constexpr const char* _ROZSZERZENIE_ZESTAWIENIA = ".txt";
// The first pass waits a little, so that start-up stays quick.
constexpr auto _PIERWSZE_SPRZATANIE = std::chrono::minutes(5);
constexpr auto _CO_ILE = std::chrono::hours(24);
// Files unknown to the registry are registered once the server answers, or after this long.
constexpr auto _NAJPOZNIEJ_REJESTRACJA = std::chrono::seconds(10);

std::string _nowy_identyfikator() { return platform::losowe_hex(8); }

// Writes the whole file durably; a failure reaches the error layer with its error and path,
// which turns a full disk or a denied write into advice.
void _zapisz(const fs::path& p, const std::string& tresc) {
  std::error_code ec;
  if (!platform::zapisz_trwale(p, tresc, ec)) errors::rzuc_jesli_blad(ec, p);
}

// An upload's record with `nazwa`, the file's name as the user gave it (the stored safe name
// when none was kept): what every text the user reads names it by.
Json _z_nazwa(Json r) {
  // A list gives `meta` as its stored text, a single record as the object.
  const Json& zapisane = r.contains("meta") ? r["meta"] : Json();
  const Json meta = zapisane.is_string() ? Json::parse(zapisane.get<std::string>(), nullptr, false) : zapisane;
  const Json* podana = meta.is_object() && meta.contains("nazwa_oryginalna") ? &meta["nazwa_oryginalna"] : nullptr;
  r["nazwa"] = podana && podana->is_string() && !podana->get<std::string>().empty() ? *podana : r["filename"];
  return r;
}

// POST /api/pliki: a multipart form with one or more files in the field "plik". The server
// has streamed each file into a work file of the uploads folder; the ones kept are renamed
// to their names, the rest are removed by the server when the request ends.
Response _wgraj(const Request& req) {
  std::vector<const kalmero_core::web::FormFile*> pliki;
  for (const auto& f : req.files)
    if (f.name == "plik") pliki.push_back(&f);
  if (pliki.empty()) throw errors::UserError("Nie wybrano żadnego pliku do wgrania.");
  Json dodane = Json::array();
  for (const auto* f : pliki) {
    const std::string id = _nowy_identyfikator();
    // The identifier in front keeps two uploads of the same name apart; with it the name must
    // still fit the file system's limit.
    const std::string nazwa =
        store::w_limicie_bajtow(store::safe_name(f->filename), store::MAKS_BAJTOW_NAZWY - id.size() - 1);
    const fs::path sciezka = store::upload_dir() / kalmero_core::tekst::sciezka(id + "_" + nazwa);
    // The server synced the file; it and its name are on the disk before the row counts.
    std::error_code ec;
    if (!platform::przenies_trwale(f->path, sciezka, ec, true)) {
      std::error_code e2;
      fs::remove(sciezka, e2);
      errors::rzuc_jesli_blad(ec, sciezka);
    }
    try {
      store::add_upload(id, nazwa, sciezka, _RODZAJ, 0,
                        Json{{"nazwa_oryginalna", f->filename}, {"typ", f->content_type}});
    } catch (...) {
      fs::remove(sciezka, ec);
      throw;
    }
    dodane.push_back(_z_nazwa(*store::get_upload(id)));
  }
  return Response::json({{"pliki", dodane}});
}

// A query value as a whole number kept within [od, do_]; `domyslna` when absent. The route
// declares both values as integers, so anything else was refused before.
std::int64_t _liczba(const Request& req, const std::string& nazwa, std::int64_t domyslna, std::int64_t od,
                     std::int64_t do_) {
  const auto tekst = req.query_value(nazwa);
  const auto n = tekst ? kalmero_core::tekst::liczba_calkowita(*tekst) : std::nullopt;
  return std::clamp<std::int64_t>(n.value_or(domyslna), od, do_);
}

// GET /api/pliki?limit=&offset=: one page of the uploads, newest first, and how many there
// are in all. Each record also carries `nazwa`.
Response _lista(const Request& req) {
  const std::int64_t limit = _liczba(req, "limit", 50, 1, 500);
  const std::int64_t offset = _liczba(req, "offset", 0, 0, std::numeric_limits<std::int32_t>::max());
  Json strona = Json::array();
  for (Json r : store::list_uploads(std::nullopt, limit, offset)) strona.push_back(_z_nazwa(std::move(r)));
  return Response::json({{"pliki", strona}, {"razem", store::count_uploads()}});
}

Response _usun(const Request& req) {
  const std::string& id = req.path_params.at("file_id");
  if (!store::get_upload(id)) throw errors::UserError("Tego pliku nie ma już na liście — odśwież stronę.");
  store::delete_upload(id);
  return Response::json({{"ok", true}});
}

// The result: a plain text summary of the chosen uploads, named with a unique stamp.
Response _zestawienie(const Request& req) {
  const Json& ids = req.body_json["pliki"];
  if (ids.empty()) throw errors::UserError("Zaznacz co najmniej jeden plik do zestawienia.");
  std::vector<Json> rekordy;
  for (const auto& id : ids) {
    std::optional<Json> r = id.is_string() ? store::get_upload(id.get<std::string>()) : std::nullopt;
    if (!r) throw errors::UserError("Jednego z zaznaczonych plików nie ma już na liście — odśwież stronę.");
    rekordy.push_back(_z_nazwa(std::move(*r)));
  }
  std::string tresc = "Zestawienie plików — Tampilon\nUtworzono: " + platform::now() + "\n\n";
  std::int64_t razem = 0;
  for (std::size_t i = 0; i < rekordy.size(); ++i) {
    const Json& r = rekordy[i];
    const std::int64_t rozmiar = r["size"].is_number() ? r["size"].get<std::int64_t>() : 0;
    razem += rozmiar;
    tresc += std::to_string(i + 1) + ". " + r["nazwa"].get<std::string>() + " — " + std::to_string(rozmiar) +
             " B — wgrano " + r["created_at"].get<std::string>() + "\n";
  }
  tresc += "\nPlików: " + std::to_string(rekordy.size()) + "; łączny rozmiar: " + std::to_string(razem) + " B\n";

  store::ensure_dirs();
  const std::string nazwa =
      _PREFIKS_ZESTAWIENIA + store::unique_stamp(_PREFIKS_ZESTAWIENIA, _ROZSZERZENIE_ZESTAWIENIA) +
      _ROZSZERZENIE_ZESTAWIENIA;
  const fs::path sciezka = store::output_path(nazwa);
  try {
    _zapisz(sciezka, tresc);
  } catch (...) {
    // The stamp's empty reservation must not pass for a result.
    std::error_code ec;
    fs::remove(sciezka, ec);
    throw;
  }
  return Response::json({{"nazwa", nazwa}});
}

Response _wyniki(const Request&) {
  struct Wynik {
    std::string nazwa;
    std::uintmax_t rozmiar;
    fs::file_time_type zmieniono;
  };
  std::vector<Wynik> wyniki;
  std::error_code ec;
  for (fs::directory_iterator it(store::output_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (!it->is_regular_file(ec2)) continue;
    const auto rozmiar = it->file_size(ec2);
    const auto kiedy = it->last_write_time(ec2);
    std::string nazwa = kalmero_core::tekst::utf8(it->path().filename());
    // A name with a dot in front is a work file a power cut left, and an empty file the
    // reservation of a result's name (being written now, or never written when a power cut
    // kept the name alone): never a result.
    if (!ec2 && rozmiar > 0 && !nazwa.starts_with('.')) wyniki.push_back({std::move(nazwa), rozmiar, kiedy});
  }
  std::sort(wyniki.begin(), wyniki.end(), [](const Wynik& a, const Wynik& b) {
    return a.zmieniono != b.zmieniono ? a.zmieniono > b.zmieniono : a.nazwa > b.nazwa;
  });
  Json lista = Json::array();
  for (const auto& w : wyniki)
    lista.push_back({{"nazwa", w.nazwa}, {"rozmiar", w.rozmiar}, {"zmieniono", czas_pliku(w.zmieniono)}});
  return Response::json({{"wyniki", lista}});
}

Response _pobierz(const Request& req) {
  const fs::path sciezka = store::output_path(req.path_params.at("nazwa"));
  std::error_code ec;
  if (!fs::is_regular_file(sciezka, ec))
    throw kalmero_core::web::HttpException(
        404, "Nie ma takiego pliku wyniku — mógł zostać usunięty przy sprzątaniu starych wyników.");
  Response r = Response::send_file(sciezka);
  for (const auto& [k, v] : errors::naglowek_pobierania(kalmero_core::tekst::utf8(sciezka.filename()))) r.headers.set(k, v);
  return r;
}

}  // namespace

void sprzataj_teraz() {
  const int dni = dni_przechowywania();
  const int wgrane = store::cleanup_uploads(dni);
  const int wyniki = store::cleanup_output(dni);
  if (wgrane || wyniki)
    kalmero_core::desktop_shell::_log("Sprzątanie: usunięto wgrane pliki (" + std::to_string(wgrane) + ") i wyniki (" +
                                      std::to_string(wyniki) + ").");
}

namespace {

std::mutex g_tlo_mutex;
std::condition_variable_any g_tlo_cv;
bool g_serwer_odpowiada = false;

// Once the server answers (or after a while where no server of the shell runs), the files of
// the uploads folder that the registry does not know (after a restore from an older backup,
// or an upload cut off before it was registered): each appears in the list once registered;
// work files of uploads older than the start go, those of running uploads stay. Then once a
// day: uploads and results untouched for the days the settings say go. Never fails, stops at
// exit.
void _sprzataj_codziennie(std::stop_token stop, std::filesystem::file_time_type start) {
  auto czekaj = [&](auto ile, auto warunek) {
    std::unique_lock lock(g_tlo_mutex);
    g_tlo_cv.wait_for(lock, stop, ile, warunek);
    return !stop.stop_requested();
  };
  if (!czekaj(_NAJPOZNIEJ_REJESTRACJA, [] { return g_serwer_odpowiada; })) return;
  try {
    const int zarejestrowane = store::zarejestruj_nieznane_pliki(start);
    if (zarejestrowane)
      kalmero_core::desktop_shell::_log("Zarejestrowano pliki spoza rejestru (" + std::to_string(zarejestrowane) + ").");
  } catch (...) {
  }
  if (!czekaj(_PIERWSZE_SPRZATANIE, [] { return false; })) return;
  do {
    try {
      sprzataj_teraz();
    } catch (...) {
    }
  } while (czekaj(_CO_ILE, [] { return false; }));
}

void _uruchom_sprzatanie() {
  static std::once_flag raz;
  std::call_once(raz, [] {
    kalmero_core::desktop_shell::gdy_serwer_odpowiada([] {
      {
        std::lock_guard lock(g_tlo_mutex);
        g_serwer_odpowiada = true;
      }
      g_tlo_cv.notify_all();
    });
    // A file's time may lag the clock by a tick of the system's coarse clock: a second of
    // margin keeps the work file of an upload that begins at once.
    const auto start = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
    // Destroyed at exit: asks the thread to stop and waits for it.
    static std::jthread watek(_sprzataj_codziennie, start);
  });
}

}  // namespace

std::string czas_pliku(const std::filesystem::file_time_type& t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return platform::czas_lokalny("%Y-%m-%dT%H:%M:%S", std::chrono::system_clock::to_time_t(
                                                         std::chrono::time_point_cast<std::chrono::seconds>(sys)));
}

void dodaj_trasy_plikow(kalmero_core::web::App& app) {
  using kalmero_core::web::body_field;
  using kalmero_core::web::Kind;
  using kalmero_core::web::query_param;
  app.get("/api/pliki", _lista, {query_param("limit", Kind::integer, false), query_param("offset", Kind::integer, false)});
  app.upload("/api/pliki", _wgraj, {[] {
                store::ensure_dirs();
                return store::upload_dir();
              }});
  app.del("/api/pliki/{file_id}", _usun);
  app.get("/api/wyniki", _wyniki);
  app.post("/api/wyniki", _zestawienie, {body_field("pliki", Kind::array)});
  // A result names its file after one look at it, which the server opens and sends on its own
  // thread anyway: no hop to the pool and back for that.
  app.get_quick("/api/wyniki/{nazwa}", _pobierz);
  _uruchom_sprzatanie();
}

}  // namespace tampilon
