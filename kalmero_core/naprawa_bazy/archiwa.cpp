#include <zip.h>

#include <algorithm>
#include <fstream>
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
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// A fresh folder under the system's temp folder, for the account alone (an extracted backup
// holds the customers' data), removed with its content at scope end.
class Tymczasowy {
 public:
  Tymczasowy() : path_(platform::folder_tymczasowy(fs::temp_directory_path(), "kalmero-naprawa-")) {}
  ~Tymczasowy() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Tymczasowy(const Tymczasowy&) = delete;
  Tymczasowy& operator=(const Tymczasowy&) = delete;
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

// Extracts member `index` to `cel`; false on any read, checksum or write failure.
bool wypakuj(zip_t* za, zip_uint64_t index, const fs::path& cel) {
  fs::create_directories(cel.parent_path());
  zip_file_t* raw = zip_fopen_index(za, index, 0);
  if (!raw) return false;
  std::unique_ptr<zip_file_t, ZamknijCzlon> plik(raw);
  std::ofstream out(cel, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  for (;;) {
    const zip_int64_t n = zip_fread(raw, buf.data(), buf.size());
    if (n < 0) return false;  // damaged data or a checksum that does not match
    if (n == 0) break;
    out.write(buf.data(), n);
    if (!out) return false;
  }
  out.close();
  return static_cast<bool>(out) && zip_fclose(plik.release()) == 0;
}

}  // namespace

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

bool przywroc(const fs::path& archiwum, const fs::path& cel, const std::vector<std::string>& wymagane) {
  try {
    int err = 0;
    std::unique_ptr<zip_t, ZamknijArchiwum> za(zip_open(tekst::utf8(archiwum).c_str(), ZIP_RDONLY, &err));
    if (!za) return false;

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
    if (!index) return false;

    // Extracted under a fixed name: no stored name (folders, "..", a drive, a colon that is
    // legal where the archive was made) decides where the bytes go.
    Tymczasowy tmp;
    const fs::path wypakowany = tmp.path() / "kopia.sqlite";
    if (!wypakuj(za.get(), *index, wypakowany)) return false;
    krok("wypakowana", tmp.path());
    if (!_baza_zdrowa(wypakowany, wymagane)) return false;
    std::error_code ec;
    fs::remove(cel, ec);
    const bool skopiowano = platform::plik_prywatny(cel) &&
                            platform::copy_file_over(wypakowany, cel, ec);
    fs::permissions(cel, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (!skopiowano || ec || !platform::utrwal(cel, ec)) {
      fs::remove(cel, ec);  // never leave half a database (or one not on the disk) behind
      return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kalmero_core::naprawa_bazy::detail
