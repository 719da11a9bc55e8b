#include "kalmero_core/store/uploads.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/store/connection.hpp"
#include "kalmero_core/store/wersja.hpp"
#include "kalmero_core/store/zegar.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::store {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::int64_t _WIERSZE_SPRZATANIA = 100'000;

std::int64_t _rozmiar(const fs::path& p) {
  std::error_code ec;
  if (p.empty() || !fs::is_regular_file(p, ec)) return 0;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// The moment `keep_days` days before the store's "now"; files modified earlier are old.
system_clock::time_point _granica(double keep_days) {
  // The clock counts nanoseconds in 64 bits (about 292 years either way): a span beyond
  // 5e9 s (158 years) would overflow it, and puts the cut-off before or after every file.
  constexpr double ZAKRES_S = 5e9;
  const double wstecz = keep_days * 86'400.0;
  if (wstecz > ZAKRES_S) return system_clock::time_point::min();
  if (wstecz < -ZAKRES_S) return system_clock::time_point::max();
  return _teraz() - std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(wstecz));
}

bool _starszy_niz(const fs::path& p, system_clock::time_point granica) {
  // Throws when the time cannot be read: that ends the clean-up pass.
  return std::chrono::file_clock::to_sys(fs::last_write_time(p)) < granica;
}

void _zapisz_wiersz(Connection& c, const std::string& file_id, const std::string& filename, const fs::path& path,
                    const std::string& kind, std::int64_t pages, std::int64_t size, const std::string& meta,
                    const std::string& created_at) {
  // Names from browsers may hold bytes that are not UTF-8: they are read with replacement
  // characters, like every other text a list answer carries.
  c.exec(
      "INSERT OR REPLACE INTO uploads (file_id, filename, path, kind, pages, size, sha1, meta, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, '', ?, ?)",
      tekst::utf8_zastap(file_id), tekst::utf8_zastap(filename), path, tekst::utf8_zastap(kind), pages, size, meta,
      created_at);
}

// Full disk: SQLite's own report, or an I/O error with ENOSPC (errno kept by DbError).
bool _pelny_dysk(const DbError& e) { return e.numer() == ENOSPC; }

std::string _identyfikator() { return platform::losowe_hex(8); }

bool _identyfikator_z_nazwy(std::string_view nazwa) {
  return nazwa.size() > 17 && nazwa[16] == '_' &&
         std::all_of(nazwa.begin(), nazwa.begin() + 16, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void _usun_plik(const Json& rec) {
  const auto& path = rec["path"];
  if (!path.is_string() || path.get<std::string>().empty()) return;
  std::error_code ec;
  const fs::path p = tekst::sciezka(path.get<std::string>());
  // Only a file is removed; a folder at the path stays.
  if (!fs::is_directory(fs::symlink_status(p, ec))) fs::remove(p, ec);
}

}  // namespace

void add_upload(const std::string& file_id, const std::string& filename, const fs::path& path,
                const std::string& kind, std::int64_t pages, const std::optional<Json>& meta) {
  const std::int64_t size = _rozmiar(path);
  const std::string meta_text =
      meta && ustawione(*meta) ? meta->dump(-1, ' ', false, Json::error_handler_t::replace) : "{}";
  conn([&](Connection& c) { _zapisz_wiersz(c, file_id, filename, path, kind, pages, size, meta_text, platform::now()); });
}

std::optional<Json> get_upload(const std::string& file_id) {
  auto row = conn([&](Connection& c) { return c.query_one("SELECT * FROM uploads WHERE file_id = ?", file_id); });
  if (!row) return std::nullopt;
  Json rec = row->json();
  const std::string tekst = row->is_null("meta") ? "" : row->text("meta");
  rec["meta"] = parse_json(tekst.empty() ? "{}" : tekst).value_or(Json::object());
  return rec;
}

std::vector<Json> list_uploads(const std::optional<std::string>& kind, std::int64_t limit, std::int64_t offset) {
  offset = std::max<std::int64_t>(offset, 0);
  auto rows = conn([&](Connection& c) {
    if (kind && !kind->empty())
      return c.query("SELECT * FROM uploads WHERE kind = ? ORDER BY created_at DESC LIMIT ? OFFSET ?", *kind, limit,
                     offset);
    return c.query("SELECT * FROM uploads ORDER BY created_at DESC LIMIT ? OFFSET ?", limit, offset);
  });
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.json());
  return out;
}

std::int64_t count_uploads(const std::optional<std::string>& kind) {
  // Counting walks every row: the count is kept while the database has not changed, so that a
  // page of the list costs the same however many uploads there are.
  static std::mutex m;
  static std::optional<std::pair<std::uint64_t, std::int64_t>> wersja;
  static std::map<std::string, std::int64_t> policzone;
  const std::string rodzaj = kind.value_or("");
  const auto teraz = _wersja_bazy();
  {
    std::lock_guard lock(m);
    if (teraz && teraz == wersja)
      if (const auto it = policzone.find(rodzaj); it != policzone.end()) return it->second;
  }
  const std::int64_t ile = conn([&](Connection& c) {
    if (!rodzaj.empty()) return c.query_one("SELECT count(*) FROM uploads WHERE kind = ?", rodzaj)->integer(0);
    return c.query_one("SELECT count(*) FROM uploads")->integer(0);
  });
  std::lock_guard lock(m);
  if (teraz != wersja) policzone.clear();
  wersja = teraz;
  if (teraz) policzone[rodzaj] = ile;
  return ile;
}

void delete_upload(const std::string& file_id, bool remove_file) {
  const auto rec = get_upload(file_id);
  const auto usun_wiersz = [&] { conn([&](Connection& c) { c.exec("DELETE FROM uploads WHERE file_id = ?", file_id); }); };
  try {
    usun_wiersz();
  } catch (const DbError& e) {
    // The log cannot grow on a full disk: it is folded into the database, so that the next
    // write begins it again from its start, in room the log already holds. The file goes only
    // once its row has gone: a full disk never leaves a listed file without its content.
    if (!_pelny_dysk(e)) throw;
    conn([](Connection& c) { c.query("PRAGMA wal_checkpoint(PASSIVE)"); });
    usun_wiersz();
  }
  if (rec && remove_file) _usun_plik(*rec);
}

namespace {

struct NieznanyPlik {
  fs::path path;
  std::string nazwa;
  std::string created_at;
  std::int64_t size;
};

// One transaction: a file registered meanwhile under the identifier in its name (an upload
// that has just finished) is left as it is; a name whose identifier is taken gets a new one.
int _zapisz_paczke(Connection& c, const std::vector<NieznanyPlik>& paczka) {
  if (paczka.empty()) return 0;
  c.begin_write();
  int ile = 0;
  for (const auto& n : paczka) {
    std::string id = _identyfikator_z_nazwy(n.nazwa) ? n.nazwa.substr(0, 16) : "";
    const std::string filename = id.empty() ? n.nazwa : n.nazwa.substr(17);
    if (!id.empty()) {
      const auto wiersz = c.query_one("SELECT path FROM uploads WHERE file_id = ?", id);
      if (wiersz && !wiersz->is_null(0) && tekst::sciezka(wiersz->text(0)) == n.path) continue;
      if (wiersz) id.clear();
    }
    if (id.empty()) id = _identyfikator();
    _zapisz_wiersz(c, id, filename, n.path, "", 0, n.size, "{}", n.created_at);
    ++ile;
  }
  c.commit();
  return ile;
}

void _zarejestruj_nieznane(int& ile, fs::file_time_type resztki_sprzed) {
  constexpr std::size_t PACZKA = 500;
  Connection c = _otworz();
  std::set<std::string> znane;
  for (const Row& r : c.query("SELECT path FROM uploads"))
    if (!r.is_null(0)) znane.insert(tekst::utf8(tekst::sciezka(r.text(0)).filename()));
  std::vector<NieznanyPlik> paczka;
  std::error_code ec;
  for (fs::directory_iterator it(upload_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string nazwa = tekst::utf8(it->path().filename());
    std::error_code e2;
    if (nazwa.starts_with(".wgrywany-")) {
      const auto czas = it->last_write_time(e2);
      if (!e2 && czas < resztki_sprzed) fs::remove(it->path(), e2);
      continue;
    }
    // Only plain files this program could have stored: no hidden files, links or folders.
    if (nazwa.starts_with(".") || !tekst::poprawne_utf8(nazwa) || znane.count(nazwa) ||
        !fs::is_regular_file(it->symlink_status(e2)))
      continue;
    const auto czas = it->last_write_time(e2);
    if (e2) continue;
    const std::string created_at = platform::czas_lokalny(
        "%Y-%m-%dT%H:%M:%S", system_clock::to_time_t(std::chrono::time_point_cast<system_clock::duration>(
                                 std::chrono::file_clock::to_sys(czas))));
    paczka.push_back({it->path(), nazwa, created_at, _rozmiar(it->path())});
    if (paczka.size() == PACZKA) {
      ile += _zapisz_paczke(c, paczka);
      paczka.clear();
    }
  }
  ile += _zapisz_paczke(c, paczka);
}

}  // namespace

int zarejestruj_nieznane_pliki(fs::file_time_type resztki_sprzed) {
  int ile = 0;
  try {
    _zarejestruj_nieznane(ile, resztki_sprzed);
  } catch (...) {
    // Best effort, like the clean-ups: the next pass tries again.
  }
  return ile;
}

int cleanup_uploads(double keep_days, const std::set<std::string>& used_ids) {
  int count = 0;
  if (std::isnan(keep_days)) return count;
  try {
    const auto granica = _granica(keep_days);
    std::vector<std::pair<std::string, Json>> stare;
    for (auto& rec : list_uploads(std::nullopt, _WIERSZE_SPRZATANIA)) {
      std::string file_id = rec["file_id"].is_string() ? rec["file_id"].get<std::string>() : rec["file_id"].dump();
      if (used_ids.count(file_id)) continue;
      if (!rec["path"].is_string() || rec["path"].get<std::string>().empty()) continue;
      const fs::path p = tekst::sciezka(rec["path"].get<std::string>());
      std::error_code ec;
      if (!fs::exists(fs::status(p, ec)) || _starszy_niz(p, granica)) stare.emplace_back(std::move(file_id), std::move(rec));
    }
    // The rows go a batch per transaction, then their files: a commit per removal would cost
    // far more than the removal itself.
    constexpr std::size_t PACZKA = 500;
    for (std::size_t od = 0; od < stare.size(); od += PACZKA) {
      const std::size_t do_ = std::min(stare.size(), od + PACZKA);
      try {
        conn([&](Connection& c) {
          for (std::size_t i = od; i < do_; ++i) c.exec("DELETE FROM uploads WHERE file_id = ?", stare[i].first);
        });
      } catch (const DbError& e) {
        if (!_pelny_dysk(e)) throw;
        // On a full disk one by one: each removal frees its file's space first.
        for (std::size_t i = od; i < do_; ++i, ++count) delete_upload(stare[i].first);
        continue;
      }
      for (std::size_t i = od; i < do_; ++i, ++count) _usun_plik(stare[i].second);
    }
  } catch (...) {
    // Best effort: what was removed stays removed, the rest waits for the next pass.
  }
  return count;
}

int cleanup_output(double keep_days, const std::set<std::string>& used_names) {
  int count = 0;
  if (!(keep_days > 0)) return count;
  try {
    const auto granica = _granica(keep_days);
    for (const auto& entry : fs::directory_iterator(output_dir())) {
      if (!entry.is_regular_file()) continue;
      if (used_names.count(tekst::utf8(entry.path().filename()))) continue;
      if (_starszy_niz(entry.path(), granica)) {
        fs::remove(entry.path());
        ++count;
      }
    }
  } catch (...) {
    // Best effort, as above.
  }
  return count;
}

}  // namespace kalmero_core::store
