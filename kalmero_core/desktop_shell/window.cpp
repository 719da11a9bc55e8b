#include "kalmero_core/desktop_shell.hpp"

namespace kalmero_core::desktop_shell {

// No native window is built yet: the launcher shows the interface in the browser.
bool run_window(Server*) { return false; }
bool okno_zawodzi() { return false; }

}  // namespace kalmero_core::desktop_shell
