#include "kalmero_core/desktop_shell/api.hpp"

#include <utf8proc.h>

#include <cerrno>
#include <regex>

#include "kalmero_core/errors.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/plik.hpp"
#include "kalmero_core/platform/powloka.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/store/connection.hpp"

namespace kalmero_core::desktop_shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t _KAWALEK = 1'048'576;
constexpr double _CZAS_POBIERANIA = 300.0;
constexpr const char* _NIE_ODPOWIADA = "Program nie odpowiada. Spróbuj jeszcze raz za chwilę.";

std::string _ostatni_skladnik(const std::string& name) {
  auto pos = name.find_last_of('/');
  return pos == std::string::npos ? name : name.substr(pos + 1);
}

// Where every dialog starts: the Downloads folder as the desktop names it, "Downloads" in the
// home folder, the home folder. Never left to the dialog, which would start in the working
// folder (in an installed program, its own folder).
std::string _domyslny_folder(const okno::Window& w) {
  const fs::path dom = platform::home_dir();
  std::error_code ec;
  for (const fs::path& folder : {w.folder_pobranych(), dom / "Downloads", dom})
    if (!folder.empty() && folder.is_absolute() && fs::is_directory(folder, ec)) return tekst::utf8(folder);
  return "";
}

// macOS starts a bundle (an application, an installer package) instead of showing it.
bool _pakiet_macos(const fs::path& folder) {
  std::string nazwa = tekst::utf8(folder.filename());
  std::transform(nazwa.begin(), nazwa.end(), nazwa.begin(), [](unsigned char c) { return std::tolower(c); });
  std::error_code ec;
  return (nazwa.size() > 4 && nazwa.ends_with(".app")) || fs::exists(folder / "Contents" / "Info.plist", ec);
}

std::optional<std::string> _pierwsza(const std::vector<std::string>& wynik) {
  if (wynik.empty() || wynik.front().empty()) return std::nullopt;
  return wynik.front();
}


// True when the UTF-8 text holds a character that is not white space (Unicode's blanks
// included: a detail made of no-break spaces is as blank as one made of spaces).
bool _ma_tresc(const std::string& tekst) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(tekst.data());
  auto left = static_cast<utf8proc_ssize_t>(tekst.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return true;
    const auto* w = utf8proc_get_property(cp);
    const bool bialy = w->category == UTF8PROC_CATEGORY_ZS || w->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
                       w->bidi_class == UTF8PROC_BIDI_CLASS_B || w->bidi_class == UTF8PROC_BIDI_CLASS_S;
    if (!bialy) return true;
    p += n;
    left -= n;
  }
  return false;
}

// The file being written by save_url: each piece of the body (at most 1 MiB, as the client
// reads it) is written as it comes into a work file beside the chosen one, which takes the
// chosen name only once it is whole; the errno of the first failure is kept. A work file that
// is not finished (a failure, a cancel, a fetch begun again) is removed.
class Zapis {
 public:
  explicit Zapis(const fs::path& cel) : cel_(cel), robocza_(fs::path(cel) += ".zapisywany") {
    plik_ = platform::Plik::do_zapisu(robocza_);
    if (!plik_.otwarty()) blad_ = errno;
  }
  ~Zapis() {
    plik_.zamknij();
    if (!gotowy_) _usun_robocza();
  }
  bool dopisz(const char* data, size_t len) {
    while (len > 0 && !blad_) {
      const long long n = plik_.zapisz(data, std::min(len, _KAWALEK));
      if (n < 0) {
        if (errno != EINTR) blad_ = errno;
        continue;
      }
      data += n;
      len -= static_cast<size_t>(n);
    }
    return !blad_;
  }
  // Closes the work file and, when the body came `caly` (whole), gives it the chosen name;
  // otherwise, or on a failure now or before, removes it. False unless the file was saved.
  bool zakoncz(bool caly) {
    if (plik_.zamknij() != 0 && !blad_) blad_ = errno;
    if (!blad_ && caly) {
      std::error_code ec;
      fs::rename(robocza_, cel_, ec);
      if (ec) blad_ = ec.value();
      gotowy_ = !ec;
    }
    if (!gotowy_) _usun_robocza();
    return gotowy_;
  }
  int blad() const { return blad_; }

 private:
  void _usun_robocza() {
    std::error_code ec;
    fs::remove(robocza_, ec);
  }
  fs::path cel_, robocza_;
  platform::Plik plik_;
  int blad_ = 0;
  bool gotowy_ = false;
};

}  // namespace

okno::DialogKind _dialog_kind(std::string_view kind) {
  if (kind == "SAVE") return okno::DialogKind::SAVE;
  if (kind == "FOLDER") return okno::DialogKind::FOLDER;
  if (kind == "OPEN") return okno::DialogKind::OPEN;
  throw std::invalid_argument("nieznany rodzaj okna dialogowego");
}

std::string _blad_zapisu(const std::exception& error, const fs::path& dst) {
  std::string rada = errors::rada_dla_systemu_plikow(error);
  if (!rada.empty()) return rada;
  return "Nie udało się zapisać pliku „" + tekst::utf8(dst.filename()) + "”. Wybierz inne miejsce.";
}

std::string _tresc_bledu_http(const std::string& body) {
  auto j = parse_json(tekst::utf8_zastap(body));
  if (j && j->is_object() && j->contains("detail") && (*j)["detail"].is_string()) {
    const std::string& d = (*j)["detail"].get_ref<const std::string&>();
    if (_ma_tresc(d)) return d;
  }
  return "Nie udało się przygotować pliku. Spróbuj jeszcze raz.";
}


std::string _nazwa_pobierania(const std::string& cd, const std::string& href) {
  static const std::regex rozszerzona(R"re(filename\*\s*=\s*UTF-8''([^;]+))re", std::regex::icase);
  static const std::regex zwykla(R"re(filename\s*=\s*"([^"]*)")re", std::regex::icase);
  std::smatch m;
  std::string nazwa;
  if (std::regex_search(cd, m, rozszerzona) || std::regex_search(cd, m, zwykla))
    nazwa = tekst::utf8_zastap(tekst::dekoduj_procenty(tekst::przytnij(m[1].str())));
  if (nazwa.empty()) {
    std::string sciezka = href.substr(0, href.find('?'));
    while (!sciezka.empty() && sciezka.back() == '/') sciezka.pop_back();
    nazwa = tekst::utf8_zastap(tekst::dekoduj_procenty(_ostatni_skladnik(sciezka)));
  }
  return _nazwa_proponowana(nazwa);
}

std::string _nazwa_proponowana(const std::string& name) {
  std::string nazwa = name;
  std::replace(nazwa.begin(), nazwa.end(), '\\', '/');
  nazwa = _ostatni_skladnik(nazwa);
  if (platform::system() == platform::System::windows && nazwa.size() >= 2 && nazwa[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(nazwa[0])))
    nazwa = nazwa.substr(2);
  // "", "." and ".." name no file: the dialog would propose a folder or nothing.
  if (nazwa.find_first_not_of('.') == std::string::npos) return "plik";
  return nazwa;
}

Json Api::app_info() const {
  const auto& p = *ustawienia()._PRODUCT;
  return Json{{"version", local_version()},
              {"data_dir", platform::getenv(p.env_name("DATA")).value_or("")},
              {"platform", platform::platform_id()},
              {"desktop", true},
              {"product", p.slug},
              {"name", p.name}};
}

bool Api::open_external(const std::string& target) const {
  const std::string adres = !target.empty() && target.front() == '/' ? url() + target : target;
  // Only web and mail addresses: the opener would start a file or another program's scheme.
  if (!okno::adres_zewnetrzny(adres)) return false;
  platform::open_in_browser(adres);
  return true;
}

std::vector<std::string> Api::_dialog(okno::DialogKind kind, const std::string& filename, bool multiple,
                                      const std::optional<std::vector<std::string>>& patterns) const {
  auto w = window.lock();
  if (!w) return {};
  okno::DialogOptions o;
  o.kind = kind;
  o.directory = _domyslny_folder(*w);
  if (kind == okno::DialogKind::SAVE) o.save_filename = _nazwa_proponowana(filename);
  o.allow_multiple = multiple;
  if (patterns) o.file_types = *patterns;
  return w->create_file_dialog(o);
}

std::optional<std::string> Api::save_output(const std::string& name, const std::string& kind) const {
  const fs::path folder = kind == "backups" ? store::backup_dir() : store::output_dir();
  const std::string plik = _ostatni_skladnik(name);
  const fs::path zrodlo = folder / tekst::sciezka(plik);
  std::error_code ec;
  if (plik.empty() || !fs::is_regular_file(zrodlo, ec) || window.expired()) return std::nullopt;
  auto cel = _pierwsza(_dialog(_dialog_kind("SAVE"), plik));
  if (!cel) return std::nullopt;
  const fs::path do_pliku = tekst::sciezka(*cel);
  try {
    // Content and permission bits, then both time stamps of the source (Windows' copy carries
    // the times itself).
    platform::copy_file_over(zrodlo, do_pliku, ec);
    errors::rzuc_jesli_blad(ec, do_pliku);
    if (!platform::kopiuj_czasy(zrodlo, do_pliku, ec)) throw errors::BladSystemu(ec.value(), do_pliku);
  } catch (const std::exception& e) {
    throw okno::BridgeError(_blad_zapisu(e, do_pliku));
  }
  _zapamietaj(*cel);
  return cel;
}

std::optional<std::string> Api::save_url(const Json& href_json) const {
  if (!href_json.is_string() || window.expired()) return std::nullopt;
  const std::string href = href_json.get<std::string>();
  if (href.empty() || href.front() != '/' || href.rfind("//", 0) == 0) return std::nullopt;

  bool odpowiedz = false, blad_http = false, anulowano = false;
  std::string tresc_bledu;
  std::optional<std::string> cel;
  std::unique_ptr<Zapis> zapis;
  std::exception_ptr wyjatek;
  const auto na_dane = [&](const char* data, size_t len) {
    if (blad_http) {
      if (tresc_bledu.size() < _KAWALEK) tresc_bledu.append(data, len);
      return true;
    }
    return zapis->dopisz(data, len);
  };
  bool dobiegl = web::_lokalnie_strumien(
      "127.0.0.1", ustawienia().PORT, href, _CZAS_POBIERANIA,
      [&](int status, const web::Headers& headers) {
        odpowiedz = true;
        if (status < 200 || status > 299) {
          blad_http = true;  // read the error body for its detail
          return true;
        }
        try {
          // The dialog waits for the user while the answer's body waits on the line.
          cel = _pierwsza(_dialog(_dialog_kind("SAVE"),
                                  _nazwa_pobierania(headers.get("Content-Disposition").value_or(""), href)));
        } catch (...) {
          wyjatek = std::current_exception();
          return false;
        }
        if (!cel) {
          anulowano = true;
          return false;
        }
        zapis = std::make_unique<Zapis>(tekst::sciezka(*cel));
        return zapis->blad() == 0;
      },
      na_dane);
  // The server lets a client go that reads nothing for a minute, and the dialog may have kept
  // the answer waiting longer: the file is fetched once more for the place chosen.
  if (!dobiegl && cel && zapis && zapis->blad() == 0 && !blad_http) {
    zapis.reset();  // its work file goes before the new one takes the name
    zapis = std::make_unique<Zapis>(tekst::sciezka(*cel));
    dobiegl = web::_lokalnie_strumien(
        "127.0.0.1", ustawienia().PORT, href, _CZAS_POBIERANIA,
        [&](int status, const web::Headers&) {
          blad_http = status < 200 || status > 299;
          return blad_http || zapis->blad() == 0;
        },
        na_dane);
  }
  if (wyjatek) std::rethrow_exception(wyjatek);
  if (!odpowiedz) throw okno::BridgeError(_NIE_ODPOWIADA);
  if (blad_http) throw okno::BridgeError(_tresc_bledu_http(tresc_bledu));
  if (anulowano) return std::nullopt;
  const bool zapisany = zapis->zakoncz(dobiegl);
  const fs::path do_pliku = tekst::sciezka(*cel);
  if (zapis->blad()) throw okno::BridgeError(_blad_zapisu(errors::BladSystemu(zapis->blad(), do_pliku), do_pliku));
  // The body broke off: counts as a failed write; nothing is left under the chosen name.
  if (!zapisany) throw okno::BridgeError(_blad_zapisu(std::runtime_error("pobieranie przerwane"), do_pliku));
  _zapamietaj(*cel);
  return cel;
}

bool Api::reveal(const std::string& path) const {
  const fs::path wskazany = path.empty() ? store::output_dir() : tekst::sciezka(path);
  try {
    // Only an existing folder, named in full: the opener starts files and programs it is given.
    std::error_code ec;
    if (!fs::is_directory(wskazany, ec)) return false;
    const fs::path pelny = fs::absolute(wskazany);
    if (platform::system() == platform::System::macos && _pakiet_macos(pelny)) return false;
    return platform::otworz_w_systemie(pelny);
  } catch (...) {
    return false;
  }
}

void Api::_zapamietaj(const std::string& zapisany) const {
  std::lock_guard lock(zapisane_mutex_);
  zapisane_.insert(zapisany);
}

bool Api::open_saved(const std::string& path) const {
  {
    std::lock_guard lock(zapisane_mutex_);
    if (!zapisane_.contains(path)) return false;
  }
  try {
    std::error_code ec;
    if (!fs::is_regular_file(tekst::sciezka(path), ec)) return false;
    return platform::otworz_w_systemie(tekst::sciezka(path));
  } catch (...) {
    return false;
  }
}

std::optional<std::string> Api::pick_folder() const { return _pierwsza(_dialog(_dialog_kind("FOLDER"))); }

std::optional<std::string> Api::pick_file(const std::optional<std::vector<std::string>>& patterns) const {
  return _pierwsza(_dialog(_dialog_kind("OPEN"), "", false, patterns));
}

std::vector<std::string> Api::pick_files(const std::optional<std::vector<std::string>>& patterns) const {
  auto wynik = _dialog(_dialog_kind("OPEN"), "", true, patterns);
  std::erase(wynik, std::string());
  return wynik;
}

std::optional<std::string> Api::save_path(const std::string& filename) const {
  return _pierwsza(_dialog(_dialog_kind("SAVE"), filename));
}

std::optional<std::string> Api::save_download(const std::string& proposed) {
  return _pierwsza(_dialog(_dialog_kind("SAVE"), proposed));
}

Json Api::call(const std::string& method, const Json& args) {
  const Json a = args.is_array() ? args : Json::array();
  auto tekst = [&](size_t i, const std::string& def) {
    return a.size() > i && a[i].is_string() ? a[i].get<std::string>() : def;
  };
  auto wzorce = [&]() -> std::optional<std::vector<std::string>> {
    if (a.empty() || !a[0].is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& x : a[0])
      if (x.is_string()) out.push_back(x.get<std::string>());
    return out;
  };
  auto albo_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };

  if (method == "app_info") return app_info();
  if (method == "open_external") return open_external(tekst(0, ""));
  if (method == "save_output") return albo_null(save_output(tekst(0, ""), tekst(1, "output")));
  if (method == "save_url") return albo_null(save_url(a.empty() ? Json() : a[0]));
  if (method == "reveal") return reveal(tekst(0, ""));
  if (method == "open_saved") return open_saved(tekst(0, ""));
  if (method == "pick_folder") return albo_null(pick_folder());
  if (method == "pick_file") return albo_null(pick_file(wzorce()));
  if (method == "pick_files") return pick_files(wzorce());
  if (method == "save_path") return albo_null(save_path(tekst(0, "wynik.pdf")));
  throw okno::BridgeError("Nieznana operacja okna: " + method);
}

}  // namespace kalmero_core::desktop_shell
