// The entry `desktop`: the program `tampilon`.
#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/product.hpp"

int main() {
  kalmero_core::desktop_shell::ustaw_katalog_narzedzia(TAMPILON_ROOT);
  const int status =
      kalmero_core::desktop_shell::main(&kalmero_core::product::TAMPILON, "app.main", tampilon::VERSION);
  // Background threads (a server that did not stop in time, the backups) end with the
  // process, as daemons do, instead of racing the static destructors.
  std::fflush(nullptr);
  std::_Exit(status);
}
