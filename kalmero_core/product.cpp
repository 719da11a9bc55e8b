/*
 * Holds the table of products and the process-wide choice of which one is running, and works out
 * its folders, port, host and log file from environment variables with per-system fallbacks. A
 * program calls configure() once at the start; it stores the product, version and root, and
 * settles the data folder by writing it into the product's DATA variable, which data_dir() reads
 * back. current() throws until then, while version() and app_root() just return their initial
 * values. The three globals are plain variables, so configure() has to finish before other threads
 * read them.
 */
#include "kalmero_core/product.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <optional>
#include <stdexcept>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::product {

namespace fs = std::filesystem;
using platform::System;

const Product ARKUSZAN{.slug = "arkuszan", .name = "Kalmero Arkuszan", .short_name = "Arkuszan",
                       .env_prefix = "ARKUSZAN", .default_port = 8765,
                       .bundle_id = "pl.kalmero.arkuszan", .db_name = "arkuszan.sqlite"};
const Product PLOTERION{.slug = "ploterion", .name = "Kalmero Ploterion", .short_name = "Ploterion",
                        .env_prefix = "PLOTERION", .default_port = 8766,
                        .bundle_id = "pl.kalmero.ploterion", .db_name = "ploterion.sqlite"};
const Product TAMPILON{.slug = "tampilon", .name = "Kalmero Tampilon", .short_name = "Tampilon",
                       .env_prefix = "TAMPILON", .default_port = 8767,
                       .bundle_id = "pl.kalmero.tampilon", .db_name = "tampilon.sqlite"};
// The only entry that sets its own window; the others keep the defaults of Product.
const Product KALMERO_PDF{.slug = "pdf", .name = "Kalmero PDF", .short_name = "Kalmero PDF",
                          .env_prefix = "KALMEROPDF", .default_port = 8768,
                          .bundle_id = "pl.kalmero.pdf", .db_name = "kalmero-pdf.sqlite",
                          .window = {.width = 1500, .height = 950, .min_size = {1100, 700}}};

// Built from the slugs above, so it must stay below them: objects in one source file are
// initialised in order of definition.
const std::vector<std::pair<std::string, const Product*>> PRODUCTS{
    {ARKUSZAN.slug, &ARKUSZAN},
    {PLOTERION.slug, &PLOTERION},
    {TAMPILON.slug, &TAMPILON},
    {KALMERO_PDF.slug, &KALMERO_PDF},
};

namespace {
const Product* g_current = nullptr;
std::string g_version = "0.0.0";
fs::path g_app_root;
}  // namespace

std::string Product::env_name(std::string_view suffix) const {
  return env_prefix + "_" + std::string(suffix);
}

// The default stands in only for an absent variable; one that is set but empty comes back as an
// empty string.
std::string Product::env(std::string_view suffix, std::string_view def) const {
  return platform::getenv(env_name(suffix)).value_or(std::string(def));
}

fs::path Product::support_dir() const {
  const fs::path home = platform::home_dir();
  switch (platform::system()) {
    case System::macos: return home / "Library" / "Application Support" / tekst::sciezka(short_name);
    case System::windows: {
      // An empty variable counts as unset.
      auto appdata = platform::getenv("APPDATA");
      return (appdata && !appdata->empty() ? tekst::sciezka(*appdata) : home) / tekst::sciezka(short_name);
    }
    default: {
      // The base-directory rules: an empty or relative value counts as unset.
      auto xdg = platform::getenv("XDG_DATA_HOME");
      // An empty path is not absolute, so this one test covers both cases: "" and "data" each lead
      // to .local/share under the home folder.
      const bool uzyj = xdg && tekst::sciezka(*xdg).is_absolute();
      return (uzyj ? tekst::sciezka(*xdg) : home / ".local" / "share") / tekst::sciezka(short_name);
    }
  }
}

fs::path Product::data_dir() const {
  std::string v = env("DATA");
  if (!v.empty()) return tekst::sciezka(v);
  return support_dir() / "data";
}

int Product::port() const {
  auto n = tekst::liczba_calkowita(env("PORT"));
  // Text that is no number, or one beyond 32 bits such as 3000000000, gives the product's default
  // port.
  if (!n || *n > INT32_MAX || *n < INT32_MIN) return default_port;
  return static_cast<int>(*n);
}

std::string Product::host() const { return platform::getenv(env_name("HOST")).value_or("127.0.0.1"); }

// Asking for the path also creates the missing folder, so the caller can open the log at once.
fs::path Product::log_path() const {
  if (platform::system() == System::macos) {
    fs::path p = platform::home_dir() / "Library" / "Logs" / tekst::sciezka(short_name + ".log");
    fs::create_directories(p.parent_path());
    return p;
  }
  const fs::path folder = support_dir();
  std::error_code ec;
  // The support folder is the account's alone (the launcher makes it so as well; on Windows the
  // profile's defaults).
  if (!fs::is_directory(folder, ec)) platform::folder_prywatny(folder);
  return folder / tekst::sciezka(short_name + ".log");
}

const Product& configure(const Product& p, std::string version, const fs::path& app_root) {
  // Only the address is kept, so the product must outlive every later current().
  g_current = &p;
  g_version = std::move(version);
  g_app_root = app_root.empty() ? fs::current_path() : fs::absolute(app_root);
  // A DATA value already present wins, including the one left by an earlier configure() of the
  // same product.
  if (p.env("DATA").empty()) {
    bool launched = platform::getenv("KALMERO_LAUNCHER") == std::optional<std::string>("1") ||
                    platform::packaged();
    fs::path data = launched ? p.support_dir() / "data" : g_app_root / "data";
    platform::setenv(p.env_name("DATA"), tekst::utf8(data));
  }
  return p;
}

bool configured() { return g_current != nullptr; }

const Product& current() {
  if (!g_current) {
    throw std::runtime_error(
        "kalmero_core.product.configure() nie zostało wywołane – program musi wskazać produkt na starcie");
  }
  return *g_current;
}

std::string version() { return g_version; }
fs::path app_root() { return g_app_root; }

// A short mark of the account: the same login and home folder give the same 12 characters. The
// separator keeps "ab" + "c" apart from "a" + "bc".
std::string znak_konta() {
  std::string text = platform::login_name().value_or("") + "|" + tekst::utf8(platform::home_dir());
  const auto digest = platform::sha256(text);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Six digest bytes, high half first, make two digits each: 0xA7 becomes "a7".
  for (unsigned int i = 0; i < 6; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace kalmero_core::product
