// The browser fallback with its keep-alive dialog, and the error dialog.
#include <csignal>
#include <iostream>
#include <thread>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/detail.hpp"
#include "kalmero_core/platform.hpp"

namespace kalmero_core::desktop_shell {

using platform::System;

namespace {
volatile std::sig_atomic_t g_przerwano = 0;
void _przy_przerwaniu(int) { g_przerwano = 1; }

std::string _zastap(std::string s, const std::string& co, const std::string& czym) {
  for (size_t i = s.find(co); i != std::string::npos; i = s.find(co, i + czym.size())) s.replace(i, co.size(), czym);
  return s;
}

// Waits one second, in small steps; false when an interrupt or a stop request came.
bool _czekaj_sekunde() {
  for (int i = 0; i < 20; ++i) {
    if (g_przerwano) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !g_przerwano;
}
}  // namespace

std::string detail::_applescript(const std::string& s) { return _zastap(_zastap(s, "\\", "\\\\"), "\"", "\\\""); }

void run_browser_fallback(Server* server) {
  // From here on an interrupt ends the wait, and with it the program, in an orderly way.
  g_przerwano = 0;
  auto stary_int = server ? std::signal(SIGINT, _przy_przerwaniu) : SIG_DFL;
  auto stary_term = server ? std::signal(SIGTERM, _przy_przerwaniu) : SIG_DFL;
  platform::open_in_browser(url());
  if (!server) return;
  const product::Product& p = *_PRODUCT;
  const std::string wiadomosc =
      APP_NAME + " działa: " + url() +
      "\n\nOkno przeglądarki możesz zamykać i otwierać ponownie — program pracuje, dopóki nie klikniesz Zatrzymaj." +
      "\n\nDane: " + p.env("DATA");

  if (platform::system() == System::other) {
    // No dialog here: the console (or the log) says where the program runs.
    std::cerr << APP_NAME << " działa: " << url() << "\n\nDane: " << p.env("DATA")
              << "\n\nCtrl+C zatrzymuje program." << std::endl;
  }
  while (server->thread_alive()) {
    if (platform::system() == System::macos) {
      // Line breaks become \n inside the AppleScript string; the data path is escaped first.
      const std::string tresc = _zastap(
          APP_NAME + " działa: " + url() +
              "\n\nOkno przeglądarki możesz zamykać i otwierać ponownie — program pracuje, dopóki nie klikniesz "
              "Zatrzymaj.\n\nDane: " + detail::_applescript(p.env("DATA")),
          "\n", "\\n");
      const std::string skrypt = "display dialog \"" + tresc +
                                 "\" buttons {\"Otwórz w przeglądarce\", \"Zatrzymaj\"} default button 1 with title \"" +
                                 APP_NAME + "\" with icon note";
      auto wynik = platform::run_and_read({"osascript", "-e", skrypt});
      if (!wynik || wynik->find("Otwórz") == std::string::npos) break;
      platform::open_in_browser(url());
    } else if (platform::system() == System::windows) {
      int r = platform::message_box(wiadomosc + "\n\nTak = otwórz w przeglądarce, Nie = zatrzymaj", APP_NAME, 0x50044);
      if (r != 6) break;
      platform::open_in_browser(url());
    } else if (!_czekaj_sekunde()) {
      break;
    }
  }
  std::signal(SIGINT, stary_int);
  std::signal(SIGTERM, stary_term);
}

void error_dialog(const std::string& msg) {
  switch (platform::system()) {
    case System::windows: platform::message_box(msg, APP_NAME, 0x50010); break;
    case System::macos:
      platform::run_and_read({"osascript", "-e",
                              "display dialog \"" + detail::_applescript(msg) +
                                  "\" buttons {\"OK\"} with icon stop with title \"" + APP_NAME + "\""});
      break;
    default: std::cerr << msg << std::endl;
  }
}

}  // namespace kalmero_core::desktop_shell
