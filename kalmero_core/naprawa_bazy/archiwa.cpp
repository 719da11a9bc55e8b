#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "kalmero_core/tekst.hpp"
#include "kalmero_core/naprawa_bazy/detail.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/plik.hpp"

namespace kalmero_core::naprawa_bazy::detail {

namespace fs = std::filesystem;

namespace {

bool konczy_sie(std::string_view s, std::string_view suffix, bool bez_wielkosci = false) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  if (!bez_wielkosci) return tail == suffix;
  return tekst::rowne_bez_wielkosci(tail, suffix);
}

// The number of the system's failure in `ec`, as an errno; 0 when it has none.
int numer(const std::error_code& ec) {
  const auto cond = ec.default_error_condition();
  return cond.category() == std::generic_category() ? cond.value() : 0;
}


// The restore's work folder, for the account alone (an extracted backup holds the customers'
// data), made fresh and removed with its content at scope end.
class Roboczy {
 public:
  explicit Roboczy(fs::path p) : path_(std::move(p)) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    platform::folder_prywatny(path_);
  }
  ~Roboczy() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Roboczy(const Roboczy&) = delete;
  Roboczy& operator=(const Roboczy&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ZamknijArchiwum {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZamknijCzlon {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Extracts member `index` to the new file `cel` (made 0600); false when the member cannot be
// read (damaged data, a checksum that does not match). A write the system refuses throws
// std::filesystem::filesystem_error with its errno.
bool wypakuj(zip_t* za, zip_uint64_t index, const fs::path& cel) {
  zip_file_t* raw = zip_fopen_index(za, index, 0);
  if (!raw) return false;
  std::unique_ptr<zip_file_t, ZamknijCzlon> plik(raw);
  platform::Plik wynik = platform::Plik::nowy(cel, 0600);
  if (!wynik.otwarty()) throw fs::filesystem_error("open", cel, platform::call_error(errno));
  std::vector<char> buf(1 << 20);
  for (;;) {
    const zip_int64_t n = zip_fread(raw, buf.data(), buf.size());
    if (n < 0) return false;  // damaged data or a checksum that does not match
    if (n == 0) break;
    platform::zapisz_wszystko(wynik, buf.data(), static_cast<std::size_t>(n), cel);
  }
  if (!platform::utrwal(wynik.fd())) throw fs::filesystem_error("fsync", cel, platform::call_error(errno));
  if (wynik.zamknij() != 0) throw fs::filesystem_error("close", cel, platform::call_error(errno));
  return zip_fclose(plik.release()) == 0;
}

}  // namespace

void usun_stare_resztki() {
  // Earlier versions extracted backups into "kalmero-naprawa-*" folders of the system's
  // temporary folder, and a repair cut off left a full copy of the data there. This account's
  // folders untouched for an hour go (a younger one may be a sibling tool's repair under way).
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  const auto granica = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!tekst::utf8(it->path().filename()).starts_with("kalmero-naprawa-") || !it->is_directory(e2) ||
        fs::last_write_time(it->path(), e2) > granica || e2)
      continue;
    if (!platform::nalezy_do_konta(it->path())) continue;
    fs::remove_all(it->path(), e2);
  }
}

std::vector<fs::path> archiwa(const fs::path& folder) {
  const bool windows = platform::system() == platform::System::windows;
  std::vector<std::pair<fs::path, fs::file_time_type>> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    const std::string name = tekst::utf8(it->path().filename());
    if (name.empty() || name.front() == '.' || !konczy_sie(name, ".zip", windows)) continue;
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const auto czas = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    found.emplace_back(it->path(), czas);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.first));
  return out;
}

Przywrocenie przywroc(const fs::path& archiwum, const fs::path& cel, const std::vector<std::string>& wymagane,
                      bool pusta_tez) {
  try {
    int err = 0;
    std::unique_ptr<zip_t, ZamknijArchiwum> za(zip_open(tekst::utf8(archiwum).c_str(), ZIP_RDONLY, &err));
    if (!za) return Przywrocenie::nie;

    // The database is the first member whose name ends in ".sqlite" or ".db" (case counts).
    const zip_int64_t ile = zip_get_num_entries(za.get(), 0);
    std::optional<zip_uint64_t> index;
    for (zip_int64_t i = 0; i < ile; ++i) {
      const char* n = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
      if (n && (konczy_sie(n, ".sqlite") || konczy_sie(n, ".db"))) {
        index = static_cast<zip_uint64_t>(i);
        break;
      }
    }
    if (!index) return Przywrocenie::nie;

    // Extracted under a fixed name: no stored name (folders, "..", a drive, a colon that is
    // legal where the archive was made) decides where the bytes go.
    Roboczy roboczy(folder_roboczy(cel));
    const fs::path wypakowany = roboczy.path() / "kopia.sqlite";
    if (!wypakuj(za.get(), *index, wypakowany)) return Przywrocenie::nie;
    krok("wypakowana", roboczy.path());
    if (!_baza_zdrowa(wypakowany, wymagane)) return Przywrocenie::nie;
    if (!pusta_tez && !ma_wiersze(wypakowany)) return Przywrocenie::pusta;
    // Same folder, same disk: the result takes its place whole, without another copy.
    fs::rename(wypakowany, cel);
    std::error_code ec;
    if (!platform::utrwal(cel.parent_path(), ec)) {
      fs::remove(cel, ec);  // never leave a database that is not known to be on the disk
      return Przywrocenie::nie;
    }
    return Przywrocenie::przywrocona;
  } catch (const fs::filesystem_error& e) {
    std::error_code ec;
    fs::remove(cel, ec);
    // A failure of the disk or the folder rather than of the archive: the restore can be made
    // once the user has freed space or given the right to write.
    if (const auto n = platform::odmowa_dysku(numer(e.code())))
      throw fs::filesystem_error("przywrócenie kopii " + tekst::utf8(archiwum.filename()), cel,
                                 std::error_code(*n, std::generic_category()));
    return Przywrocenie::nie;
  } catch (const std::exception&) {
    return Przywrocenie::nie;
  }
}

}  // namespace kalmero_core::naprawa_bazy::detail
