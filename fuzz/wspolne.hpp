// What the fuzz targets share: a failed promise stops the run with the input kept, and a
// private profile so that no target touches a real one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kalmero_fuzz {

// libFuzzer keeps the input of any abort as a crash file.
inline void wymagaj(bool warunek, const char* obietnica) {
  if (warunek) return;
  std::fprintf(stderr, "złamana obietnica: %s\n", obietnica);
  std::abort();
}

// HOME, XDG_DATA_HOME and TAMPILON_DATA in a fresh temporary folder; returns that folder.
inline std::filesystem::path prywatny_profil() {
  std::string wzor = (std::filesystem::temp_directory_path() / "kalmero-fuzz-XXXXXX").string();
  if (!::mkdtemp(wzor.data())) std::abort();
  const std::filesystem::path root = wzor;
  std::filesystem::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  ::setenv("TAMPILON_DATA", (root / "xdg" / "Tampilon" / "data").c_str(), 1);
  for (const char* v : {"TAMPILON_PORT", "TAMPILON_HOST", "TAMPILON_NO_WINDOW", "KALMERO_LAUNCHER"}) ::unsetenv(v);
  return root;
}

}  // namespace kalmero_fuzz
