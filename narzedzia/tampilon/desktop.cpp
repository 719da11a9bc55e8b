// The entry `desktop`: the program `tampilon`.
#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/product.hpp"

int main(int argc, char** argv) {
  namespace shell = kalmero_core::desktop_shell;
  if (auto status = shell::wiersz_polecen(kalmero_core::product::TAMPILON, tampilon::VERSION,
                                          std::vector<std::string>(argv + 1, argv + argc))) {
    return *status;
  }
  shell::ustaw_katalog_narzedzia(TAMPILON_ROOT);
  const int status = shell::main(&kalmero_core::product::TAMPILON, "app.main", tampilon::VERSION);
  // The server and the backups were stopped and awaited within their bounds; whatever still
  // runs past them (a stuck thread) ends with the process, as daemons do, instead of racing
  // the static destructors.
  std::fflush(nullptr);
  std::_Exit(status);
}
