// The parts of the window toolkit that every back-end shares: the test hook of file dialogs,
// the addresses that may leave for the browser, the window's size on a small screen.
#include "kalmero_core/desktop_shell/okno.hpp"
#include "kalmero_core/tekst.hpp"

#include <algorithm>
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

bool adres_zewnetrzny(const std::string& adres) {
  const auto dwukropek = adres.find(':');
  if (dwukropek == std::string::npos) return false;
  const std::string schemat = tekst::male(std::string_view(adres).substr(0, dwukropek));
  if (schemat == "mailto") return true;
  // A web address names its host: "http:x" or "https:/x" would be read as a local path by some openers.
  return (schemat == "http" || schemat == "https") && adres.compare(dwukropek, 3, "://") == 0;
}

Rozmiar dopasuj_do_ekranu(std::pair<int, int> size, std::pair<int, int> min_size, std::pair<int, int> obszar) {
  // Room for what the window manager adds around the window: borders and the title bar.
  constexpr int RAMKA_W = 16, RAMKA_H = 64;
  if (obszar.first <= RAMKA_W || obszar.second <= RAMKA_H) return {size, min_size};
  const std::pair<int, int> miejsce{obszar.first - RAMKA_W, obszar.second - RAMKA_H};
  Rozmiar r;
  r.size = {std::min(size.first, miejsce.first), std::min(size.second, miejsce.second)};
  // A minimum the room cannot hold becomes half the room: the window can still be made smaller
  // (the interface works from 360 px wide), never pinned to the whole screen.
  const auto najmniej = [](int chciany, int miejsce) { return chciany <= miejsce ? chciany : miejsce / 2; };
  r.min_size = {najmniej(min_size.first, miejsce.first), najmniej(min_size.second, miejsce.second)};
  return r;
}

namespace testing {
void ustaw_odpowiedz_dialogu(std::function<std::vector<std::string>(const DialogOptions&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}
}  // namespace testing

}  // namespace kalmero_core::desktop_shell::okno
