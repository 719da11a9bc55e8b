// Loads the window toolkit's back-end module only when a window is wanted. The web view and
// its toolkit are large libraries: linked into the program they would cost every launch,
// a second launch included, some 50 ms before `main` runs.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "kalmero_core/desktop_shell/okno.hpp"
#include "kalmero_core/platform.hpp"

namespace kalmero_core::desktop_shell::okno {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// The Windows back-end (a WebView2 window, kalmero_okno_webview2.dll beside the program) is not
// built yet: without it no symbol is found and the launcher falls back to the browser.
void* _symbol(const char* nazwa) {
  static HMODULE modul = LoadLibraryExW((platform::program_dir() / "kalmero_okno_webview2.dll").c_str(), nullptr,
                                        LOAD_WITH_ALTERED_SEARCH_PATH);
  return modul ? reinterpret_cast<void*>(GetProcAddress(modul, nazwa)) : nullptr;
}
#else

// The back-end module lies beside this library (the build folder, or the package).
fs::path _sciezka_modulu() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&_sciezka_modulu), &info) && info.dli_fname)
    return fs::path(info.dli_fname).parent_path() / "libkalmero_okno_gtk.so";
  return platform::program_dir() / "libkalmero_okno_gtk.so";
}

// A symbol of the back-end module, loaded on first use; null when there is none.
void* _symbol(const char* nazwa) {
  if (platform::system() != platform::System::other) return nullptr;  // no back-end built here
  static void* modul = dlopen(_sciezka_modulu().c_str(), RTLD_NOW | RTLD_LOCAL);
  return modul ? dlsym(modul, nazwa) : nullptr;
}
#endif

}  // namespace

std::unique_ptr<Toolkit> zaladuj_toolkit() {
  using Utworz = Toolkit* (*)();
  auto utworz = reinterpret_cast<Utworz>(_symbol("kalmero_okno_toolkit"));
  if (!utworz) return nullptr;
  return std::unique_ptr<Toolkit>(utworz());
}

bool pokaz_blad(const std::string& tytul, const std::string& tresc) {
  using Pokaz = int (*)(const char*, const char*);
  auto pokaz = reinterpret_cast<Pokaz>(_symbol("kalmero_okno_blad"));
  return pokaz && pokaz(tytul.c_str(), tresc.c_str()) != 0;
}

void zamknij_blad() {
  using Zamknij = void (*)();
  if (auto zamknij = reinterpret_cast<Zamknij>(_symbol("kalmero_okno_blad_zamknij"))) zamknij();
}

void ustaw_tozsamosc_docka(const std::string&, const std::string&) {}  // AppKit exists only on macOS

}  // namespace kalmero_core::desktop_shell::okno
