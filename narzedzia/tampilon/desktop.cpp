// The entry `desktop`: the program `tampilon`.
#include "app/app.hpp"
#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/product.hpp"

int main() {
  kalmero_core::desktop_shell::ustaw_katalog_narzedzia(TAMPILON_ROOT);
  return kalmero_core::desktop_shell::main(&kalmero_core::product::TAMPILON, "app.main", tampilon::VERSION);
}
