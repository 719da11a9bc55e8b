// The browser fallback with its keep-alive dialog, and the error dialog.
#include <iostream>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/detail.hpp"
#include "kalmero_core/desktop_shell/okno.hpp"
#include "kalmero_core/platform.hpp"

namespace kalmero_core::desktop_shell {

using platform::System;

namespace {

std::string _zastap(std::string s, const std::string& co, const std::string& czym) {
  for (size_t i = s.find(co); i != std::string::npos; i = s.find(co, i + czym.size())) s.replace(i, co.size(), czym);
  return s;
}

}  // namespace

std::string detail::_applescript(const std::string& s) { return _zastap(_zastap(s, "\\", "\\\\"), "\"", "\\\""); }

void run_browser_fallback(Server* server) {
  // An interrupt or the stop route ends the wait, and with it the program, in an orderly way.
  przechwyc_przerwania();
  platform::open_in_browser(url());
  if (!server) return;
  const product::Product& p = *ustawienia()._PRODUCT;
  const std::string wiadomosc =
      ustawienia().APP_NAME + " działa: " + url() +
      "\n\nOkno przeglądarki możesz zamykać i otwierać ponownie — program pracuje, dopóki nie klikniesz Zatrzymaj." +
      "\n\nDane: " + p.env("DATA");

  if (platform::system() == System::other) {
    // No dialog here: the console (or the log) says where the program runs.
    std::cerr << ustawienia().APP_NAME << " działa: " << url() << "\n\nDane: " << p.env("DATA")
              << "\n\nCtrl+C zatrzymuje program." << std::endl;
  }
  // The stop route and the console's end come from other threads: they close the box.
  const int reakcja = przy_zakonczeniu([] { platform::end_message_box(); });
  while (server->thread_alive() && prosby_o_zakonczenie() == 0) {
    if (platform::system() == System::macos) {
      // Line breaks become \n inside the AppleScript string; the data path is escaped first.
      const std::string tresc = _zastap(
          ustawienia().APP_NAME + " działa: " + url() +
              "\n\nOkno przeglądarki możesz zamykać i otwierać ponownie — program pracuje, dopóki nie klikniesz "
              "Zatrzymaj.\n\nDane: " + detail::_applescript(p.env("DATA")),
          "\n", "\\n");
      const std::string skrypt = "display dialog \"" + tresc +
                                 "\" buttons {\"Otwórz w przeglądarce\", \"Zatrzymaj\"} default button 1 with title \"" +
                                 ustawienia().APP_NAME + "\" with icon note";
      auto wynik = platform::run_and_read({"osascript", "-e", skrypt});
      if (!wynik || wynik->find("Otwórz") == std::string::npos) break;
      platform::open_in_browser(url());
    } else if (platform::system() == System::windows) {
      int r = platform::message_box(wiadomosc + "\n\nTak = otwórz w przeglądarce, Nie = zatrzymaj", ustawienia().APP_NAME, 0x50044);
      if (r != 6) break;
      platform::open_in_browser(url());
    } else if (czekaj_na_zakonczenie(std::chrono::seconds(1))) {
      break;
    }
  }
  bez_reakcji(reakcja);
}

void error_dialog(const std::string& msg) {
  switch (platform::system()) {
    case System::windows: platform::message_box(msg, ustawienia().APP_NAME, 0x50010); break;
    case System::macos:
      platform::run_and_read({"osascript", "-e",
                              "display dialog \"" + detail::_applescript(msg) +
                                  "\" buttons {\"OK\"} with icon stop with title \"" + ustawienia().APP_NAME + "\""});
      break;
    default:
      // The log keeps the message; a user who started the program from a menu sees it in a
      // dialog where a display exists.
      std::cerr << msg << std::endl;
      {
        // A request to end (an interrupt, the terminal closed) closes the box as OK would.
        const int reakcja = przy_zakonczeniu([] { okno::zamknij_blad(); });
        if (prosby_o_zakonczenie() == 0) okno::pokaz_blad(ustawienia().APP_NAME, msg);
        bez_reakcji(reakcja);
      }
  }
}

}  // namespace kalmero_core::desktop_shell
