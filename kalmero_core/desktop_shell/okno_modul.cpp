// Loads the window toolkit's back-end module only when a window is wanted. The web view and
// its toolkit are large libraries: linked into the program they would cost every launch,
// a second launch included, some 50 ms before `main` runs.
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include "kalmero_core/desktop_shell/okno.hpp"
#include "kalmero_core/platform.hpp"

namespace kalmero_core::desktop_shell::okno {

namespace fs = std::filesystem;

#ifdef _WIN32
// The Windows back-end (WebView2) is not built yet: the launcher falls back to the browser.
std::unique_ptr<Toolkit> zaladuj_toolkit() { return nullptr; }
#else
namespace {

// The back-end module lies beside this library (the build folder, or the package).
fs::path _sciezka_modulu() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&_sciezka_modulu), &info) && info.dli_fname)
    return fs::path(info.dli_fname).parent_path() / "libkalmero_okno_gtk.so";
  return platform::program_dir() / "libkalmero_okno_gtk.so";
}

}  // namespace

std::unique_ptr<Toolkit> zaladuj_toolkit() {
  if (platform::system() != platform::System::other) return nullptr;  // no back-end built here
  static void* modul = dlopen(_sciezka_modulu().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!modul) return nullptr;
  using Utworz = Toolkit* (*)();
  auto utworz = reinterpret_cast<Utworz>(dlsym(modul, "kalmero_okno_toolkit"));
  if (!utworz) return nullptr;
  return std::unique_ptr<Toolkit>(utworz());
}
#endif

void ustaw_tozsamosc_docka(const std::string&, const std::string&) {}  // AppKit exists only on macOS

}  // namespace kalmero_core::desktop_shell::okno
