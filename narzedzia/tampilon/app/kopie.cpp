#include "kopie.hpp"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"

namespace tampilon {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
namespace platform = kalmero_core::platform;
namespace product = kalmero_core::product;

namespace {

constexpr auto DOBA = std::chrono::hours(24);
constexpr auto PONOWNIE_PO_BLEDZIE = std::chrono::hours(1);
// How long the end of the program waits for a backup being written.
constexpr auto CZEKAJ_NA_KOPIE = std::chrono::seconds(5);

// Set when the program ends: a backup being written stops at its next step.
std::atomic<bool> g_przerwij{false};

void _czy_przerwac() {
  if (g_przerwij) throw std::runtime_error("kopia przerwana: program kończy pracę");
}

// The program's own archives ("tampilon-*.zip"), newest first.
std::vector<fs::path> nasze_kopie() {
  const std::string przedrostek = product::current().slug + "-";
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(store::backup_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = kalmero_core::tekst::utf8(it->path().filename());
    if (!name.starts_with(przedrostek) || !name.ends_with(".zip") || !it->is_regular_file(ec)) continue;
    const auto czas = fs::last_write_time(it->path(), ec);
    if (!ec) found.emplace_back(czas, it->path());
  }
  std::sort(found.begin(), found.end(), std::greater<>());
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Age of the newest own archive; absent when there is none.
std::optional<fs::file_time_type::duration> wiek_najnowszej() {
  const auto kopie = nasze_kopie();
  std::error_code ec;
  if (kopie.empty()) return std::nullopt;
  const auto czas = fs::last_write_time(kopie.front(), ec);
  if (ec) return std::nullopt;
  return fs::file_time_type::clock::now() - czas;
}

// The comment of an archive whose database held no rows at all. Such an archive never counts
// among the kept ones at the cost of the newest archive that holds data.
constexpr std::string_view PUSTA = "pusta baza";

// True unless the archive says it was made of an empty database (archives without a
// comment, of earlier versions, count as holding data).
bool ma_dane(const fs::path& archiwum) {
  int err = 0;
  zip_t* z = zip_open(kalmero_core::tekst::utf8(archiwum).c_str(), ZIP_RDONLY, &err);
  if (!z) return true;
  int dlugosc = 0;
  const char* komentarz = zip_get_archive_comment(z, &dlugosc, ZIP_FL_ENC_RAW);
  const bool pusta = komentarz && std::string_view(komentarz, static_cast<std::size_t>(dlugosc)) == PUSTA;
  zip_discard(z);
  return !pusta;
}

// True when some table of the database holds a row.
bool baza_ma_wiersze(store::Connection& c) {
  for (const auto& t : c.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    std::string nazwa = t.text(0), cytowana = "\"";
    for (char ch : nazwa) cytowana += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    if (c.query_one("SELECT 1 FROM " + cytowana + "\" LIMIT 1")) return true;
  }
  return false;
}

// Removes its work files when it goes out of scope, whatever happened.
struct Sprzatanie {
  std::vector<fs::path> pliki;
  ~Sprzatanie() {
    std::error_code ec;
    for (const auto& p : pliki) fs::remove(p, ec);
  }
};

// A failure of libzip as the store's failures are told: the system's own (a full disk, a
// folder that cannot be written) as an operating-system failure on the archive, so that the
// user gets advice; any other as libzip words it.
[[noreturn]] void _blad_zip(zip_error_t* e, const std::string& co, const fs::path& archiwum) {
  const std::string msg = "libzip: " + co + " " + kalmero_core::tekst::utf8(archiwum) + ": " + zip_error_strerror(e);
  int numer = zip_error_system_type(e) == ZIP_ET_SYS ? zip_error_code_system(e) : 0;
  if (numer == 0 && zip_error_code_zip(e) == ZIP_ER_WRITE) numer = ENOSPC;  // a write that took nothing
  if (numer != 0) throw fs::filesystem_error(msg, archiwum, std::error_code(numer, std::generic_category()));
  throw std::runtime_error(msg);
}

void spakuj(const fs::path& baza, const std::string& nazwa_w_archiwum, const fs::path& archiwum, bool pusta) {
  int err = 0;
  zip_t* z = zip_open(kalmero_core::tekst::utf8(archiwum).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    try {
      _blad_zip(&e, "cannot create", archiwum);
    } catch (...) {
      zip_error_fini(&e);
      throw;
    }
  }
  // Asked on every step of writing the archive: the end of the program cuts it short.
  zip_register_cancel_callback_with_state(z, [](zip_t*, void*) { return g_przerwij ? 1 : 0; }, nullptr, nullptr);
  zip_source_t* src = zip_source_file(z, kalmero_core::tekst::utf8(baza).c_str(), 0, -1);  // -1: the whole file
  const zip_int64_t index = src ? zip_file_add(z, nazwa_w_archiwum.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;

  // The archive's error is copied out before the archive is discarded with it.
  const auto porzuc = [&](const std::string& co) {
    zip_error_t e;
    zip_error_init(&e);
    zip_error_set(&e, zip_error_code_zip(zip_get_error(z)), zip_error_code_system(zip_get_error(z)));
    zip_discard(z);
    try {
      _blad_zip(&e, co, archiwum);
    } catch (...) {
      zip_error_fini(&e);
      throw;
    }
  };
  // The fastest deflate level: several times quicker than the default for a few percent more.
  if (index < 0 || zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1) < 0) {
    if (src && index < 0) zip_source_free(src);
    porzuc("cannot add the database to");
  }
  if (pusta) zip_set_archive_comment(z, PUSTA.data(), static_cast<zip_uint16_t>(PUSTA.size()));
  if (zip_close(z) != 0) porzuc("cannot write");
}

// The backup thread: one archive at start when the newest is a day old (or there is none),
// then one a day. Stopped and joined when the process ends.
class Harmonogram {
 public:
  void uruchom() {
    std::lock_guard lock(m_);
    if (watek_.joinable()) return;
    koniec_ = skonczony_ = false;
    g_przerwij = false;
    watek_ = std::thread([this] {
      petla();
      std::lock_guard l(m_);
      skonczony_ = true;
      cv_.notify_all();
    });
  }
  // Asks the thread to stop and waits for it, at most CZEKAJ_NA_KOPIE and only while no more
  // than `prosby` requests to end came; a thread still writing then ends with the process,
  // and its work files are removed at the next start.
  void zatrzymaj(int prosby) {
    std::unique_lock lock(m_);
    koniec_ = true;
    g_przerwij = true;
    cv_.notify_all();
    if (!watek_.joinable()) return;
    const auto do_kiedy = std::chrono::steady_clock::now() + CZEKAJ_NA_KOPIE;
    while (!skonczony_ && std::chrono::steady_clock::now() < do_kiedy &&
           kalmero_core::desktop_shell::prosby_o_zakonczenie() <= prosby) {
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (skonczony_) {
      lock.unlock();
      watek_.join();
    } else {
      watek_.detach();
    }
  }
  ~Harmonogram() { zatrzymaj(kalmero_core::desktop_shell::prosby_o_zakonczenie()); }

 private:
  void petla() {
    for (;;) {
      std::chrono::nanoseconds czekaj = DOBA;
      try {
        const auto wiek = wiek_najnowszej();
        if (!wiek || *wiek >= DOBA) {
          zrob_kopie_zapasowa();
        } else {
          czekaj = DOBA - *wiek;
        }
      } catch (const std::exception& e) {
        if (g_przerwij) return;  // cut short by the end of the program: no failure
        kalmero_core::desktop_shell::_log(std::string("Kopia zapasowa bazy nie powiodła się: ") + e.what());
        czekaj = PONOWNIE_PO_BLEDZIE;
      }
      std::unique_lock lock(m_);
      if (cv_.wait_for(lock, czekaj, [this] { return koniec_; })) return;
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool koniec_ = false;
  bool skonczony_ = false;
  std::thread watek_;
};

}  // namespace

fs::path zrob_kopie_zapasowa() {
  const fs::path folder = store::backup_dir();
  platform::folder_prywatny(folder);
  const std::string stamp = platform::czas_lokalny("%Y%m%d-%H%M%S");
  const std::string przedrostek = product::current().slug + "-" + stamp;
  fs::path cel;
  for (int n = 1;; ++n) {
    cel = folder / kalmero_core::tekst::sciezka(przedrostek + (n == 1 ? "" : "-" + std::to_string(n)) + ".zip");
    if (!fs::exists(cel)) break;
  }
  // Work files begin with a dot and do not end in ".zip": the repair never takes them.
  const std::string nazwa = kalmero_core::tekst::utf8(cel.filename());
  const fs::path kopia_bazy = folder / kalmero_core::tekst::sciezka("." + nazwa + ".sqlite.tmp");
  const fs::path archiwum = folder / kalmero_core::tekst::sciezka("." + nazwa + ".tmp");
  // (SQLite keeps a journal beside the copy while it writes it.)
  Sprzatanie sprzatanie{{kopia_bazy, fs::path(kopia_bazy) += "-journal", archiwum}};
  std::error_code ec;
  fs::remove(kopia_bazy, ec);
  // VACUUM INTO writes into an empty file: one that only the account can read.
  platform::plik_prywatny(kopia_bazy);

  // A consistent snapshot made by SQLite itself, never a raw copy of a file in use.
  _czy_przerwac();
  const bool pusta = !store::conn([&](store::Connection& c) {
    c.exec("VACUUM INTO ?", kopia_bazy);
    return baza_ma_wiersze(c);
  });
  _czy_przerwac();
  spakuj(kopia_bazy, product::current().db_name, archiwum, pusta);
  fs::permissions(archiwum, fs::perms::owner_read | fs::perms::owner_write);
  _czy_przerwac();
  // The archive and its name are on the disk before any older one goes.
  if (!kalmero_core::platform::przenies_trwale(archiwum, cel, ec)) throw fs::filesystem_error("zapis kopii", cel, ec);

  // The newest KOPIE_ZACHOWANE stay; so does the newest archive holding data, however many
  // archives of an empty database came after it.
  const auto kopie = nasze_kopie();
  bool dane_zachowane = false;
  for (std::size_t i = 0; i < kopie.size(); ++i) {
    if (i < KOPIE_ZACHOWANE) {
      dane_zachowane = dane_zachowane || ma_dane(kopie[i]);
    } else if (!dane_zachowane && ma_dane(kopie[i])) {
      dane_zachowane = true;
    } else {
      fs::remove(kopie[i], ec);
    }
  }
  return cel;
}

std::vector<fs::path> lista_kopii() { return nasze_kopie(); }

void usun_resztki_kopii() {
  // Work files of a backup that was cut off: the copy of the database (with the journal
  // SQLite keeps beside it) and the archive being written, with libzip's own temporary files.
  const std::string przedrostek = "." + product::current().slug + "-";
  std::error_code ec;
  for (fs::directory_iterator it(store::backup_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = kalmero_core::tekst::utf8(it->path().filename());
    if (!name.starts_with(przedrostek)) continue;
    if (name.ends_with(".zip.sqlite.tmp") || name.ends_with(".zip.sqlite.tmp-journal") || name.ends_with(".zip.tmp") ||
        name.find(".zip.tmp.") != std::string::npos) {
      std::error_code e2;
      fs::remove(it->path(), e2);
    }
  }
}

void uruchom_kopie_zapasowe() {
  try {
    static Harmonogram harmonogram;
    static const bool zarejestrowany = [] {
      kalmero_core::desktop_shell::przy_zatrzymaniu_serwera([](int prosby) { harmonogram.zatrzymaj(prosby); });
      return true;
    }();
    (void)zarejestrowany;
    harmonogram.uruchom();
  } catch (const std::exception& e) {
    kalmero_core::desktop_shell::_log(std::string("Kopie zapasowe bazy nie ruszyły: ") + e.what());
  }
}

}  // namespace tampilon
