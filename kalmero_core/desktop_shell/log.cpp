// The product log: one whole line per write, rotation by the launch that owns the instance (at
// its start and while it runs), and the redirect of both standard streams into it.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/detail.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/plik.hpp"
#include "kalmero_core/platform/strumienie.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::desktop_shell {

namespace fs = std::filesystem;

namespace {

// The log that both standard streams write into, once redirected; empty before. Rotations
// take the lock, so that of several writers that find the log full one rotates it.
std::mutex g_obrot;
fs::path g_dziennik;
// The size a write may not take the streams' file past. A rotation that failed (Windows may
// refuse to rename a file open elsewhere) raises it by 1 MiB, so that it is not tried again
// at every write.
constexpr std::uintmax_t PONOWNA_PROBA = 1 << 20;
std::atomic<std::uintmax_t> g_prog{DZIENNIK_MAKS};

// The watch of the redirected streams, told of every write of the program's own writers
// before it happens: a write that would take the log past DZIENNIK_MAKS first turns it into
// the ".1" generation (as at start) and gives both streams a fresh log. A write already on
// its way to the old file ends there, whole.
void _obroc_w_biegu(std::size_t bajty) {
  std::optional<std::uintmax_t> wyjscie;
  const auto za_duzy = [&] {
    wyjscie = platform::rozmiar(platform::STANDARDOWE_WYJSCIE);
    return wyjscie && *wyjscie + bajty > g_prog.load(std::memory_order_relaxed);
  };
  if (!za_duzy()) return;
  std::lock_guard lock(g_obrot);
  if (g_dziennik.empty() || !za_duzy()) return;  // another writer has rotated it meanwhile
  bool udany = true;
  // Still the log: it becomes ".1". Otherwise another launch has rotated it at its start, and
  // the streams write into what is now its ".1": they move on to the log that is there now.
  if (platform::ten_sam_plik(platform::STANDARDOWE_WYJSCIE, g_dziennik)) udany = obroc_dziennik(g_dziennik, 0);
  udany = udany && platform::przekieruj_strumienie(g_dziennik);
  g_prog = udany ? DZIENNIK_MAKS : *wyjscie + PONOWNA_PROBA;
}

}  // namespace

fs::path log_path() {
  if (!ustawienia()._PRODUCT) throw std::runtime_error("desktop_shell: brak produktu");
  return ustawienia()._PRODUCT->log_path();
}

std::string miejsce_rekordow() {
  try {
    const std::string dziennik = tekst::utf8(log_path());
    if (platform::ten_sam_plik(platform::STANDARDOWE_BLEDY, log_path())) return dziennik;
    const auto bledy = platform::plik_bledow();
    if (!bledy) return dziennik;
    return bledy->empty() ? "" : tekst::utf8(*bledy);
  } catch (...) {
    return "";
  }
}

void _log(const std::string& msg) {
  try {
    std::string line = msg;
    line.erase(line.find_last_not_of(" \t\n\r\f\v") + 1);
    line += '\n';
    platform::zapowiedz_zapis(line.size());
    // Appends and a single write: lines from several threads never mix.
    const auto plik = platform::Plik::do_dopisywania(log_path(), 0600);
    if (plik.otwarty()) plik.zapisz(line.data(), line.size());
  } catch (...) {
  }
}

bool obroc_dziennik(const fs::path& sciezka, std::uintmax_t maks) {
  std::error_code ec;
  auto size = fs::file_size(sciezka, ec);
  if (ec || size <= maks) return false;
  fs::rename(sciezka, fs::path(sciezka) += ".1", ec);
  return !ec;
}

// Makes the product log both standard output and standard error, with `obracaj` rotated from
// then on by the program's own writers; false (streams unchanged) when it cannot be opened.
bool detail::_przekieruj_do_dziennika(bool obracaj) {
  try {
    const fs::path p = log_path();
    std::fflush(stdout);
    std::fflush(stderr);
    std::lock_guard lock(g_obrot);
    if (!platform::przekieruj_strumienie(p)) return false;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    g_dziennik = p;
    g_prog = DZIENNIK_MAKS;
    if (obracaj) platform::ustaw_straz_wyjscia(_obroc_w_biegu);
    return true;
  } catch (...) {
    return false;
  }
}

void detail::_obracaj_dziennik() {
  try {
    {
      std::lock_guard lock(g_obrot);
      if (g_dziennik.empty()) return;  // the streams are not the log: nothing to rotate
    }
    _obroc_w_biegu(0);  // a log already past the limit: as at every start
    platform::ustaw_straz_wyjscia(_obroc_w_biegu);
  } catch (...) {
  }
}

}  // namespace kalmero_core::desktop_shell
