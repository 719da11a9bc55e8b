// The parts of the window toolkit that every back-end shares: the test hook of file dialogs.
#include "kalmero_core/desktop_shell/okno.hpp"

#include <mutex>

namespace kalmero_core::desktop_shell::okno {

namespace {
std::mutex g_hook_mutex;
std::function<std::vector<std::string>(const DialogOptions&)> g_hook;
}  // namespace

std::vector<std::string> Window::create_file_dialog(const DialogOptions& options) {
  std::function<std::vector<std::string>(const DialogOptions&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) return hook(options);
  return _pokaz_dialog(options);
}

namespace testing {
void ustaw_odpowiedz_dialogu(std::function<std::vector<std::string>(const DialogOptions&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}
}  // namespace testing

}  // namespace kalmero_core::desktop_shell::okno
