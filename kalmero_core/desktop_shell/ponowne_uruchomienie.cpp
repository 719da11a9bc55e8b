// The network setting applied in place: the address the server listens on follows the flag
// file, and a restart serves the same application again on the address the flag gives now.
#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/detail.hpp"
#include "kalmero_core/desktop_shell/okno.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/store.hpp"

namespace kalmero_core::desktop_shell {

namespace fs = std::filesystem;

std::string host_wedlug_ustawien() {
  const Ustawienia& u = ustawienia();
  if (!u.host_podany.empty()) return u.host_podany;
  std::error_code ec;
  const fs::path dane = u._PRODUCT ? u._PRODUCT->data_dir() : store::data_dir();
  return fs::exists(dane / store::FLAGA_SIECI, ec) ? "0.0.0.0" : "127.0.0.1";
}

bool Server::uruchom_ponownie() {
  std::lock_guard lock(restart_mutex_);
  if (konczy_ || !app_ || stan_->restartuje) return false;
  if (restart_.joinable()) restart_.join();  // the previous restart, already over
  stan_->restartuje = true;
  restart_ = std::thread([this] { _uruchom_ponownie(); });
  return true;
}

void Server::_dokoncz_ponowne_uruchomienie() {
  std::thread restart;
  {
    std::lock_guard lock(restart_mutex_);
    konczy_ = true;
    restart = std::move(restart_);
  }
  if (restart.joinable()) restart.join();
}

std::optional<std::string> Server::blad_ponownego_uruchomienia() const {
  std::lock_guard lock(stan_->mutex);
  return stan_->blad_restartu;
}

void Server::_uruchom_ponownie() {
  // The answers being made (the restart route's own among them) are sent before the stop; the
  // server's threads have ended once it returns, so HOST changes with no route reading it.
  _zatrzymaj_http(prosby_o_zakonczenie());
  std::optional<std::string> blad;
  if (stan_->running) {
    blad = "serwer nie zatrzymał się w 10 s";
  } else {
    Ustawienia& u = ustawienia();
    const std::string dawny = u.HOST;
    u.HOST = host_wedlug_ustawien();
    _log("Ponowne uruchomienie serwera, aby zmiana dostępu z sieci zaczęła działać: " + dawny + " -> " + u.HOST +
         " (port " + std::to_string(u.PORT) + ").");
    // A port taken meanwhile is a failure here: whatever answers there is not this server.
    blad = _nowy_serwer();
    if (!blad && !_obsluguj()) blad = error().value_or("serwer nie odpowiedział, a nie zgłosił błędu");
  }
  // Cut short by a request to end, the program ends in order, not as a failure.
  const bool przerwany = blad && prosby_o_zakonczenie() > 0;
  if (przerwany) {
    _log("Ponowne uruchomienie serwera przerwała prośba o zakończenie programu: " + *blad);
  } else if (blad) {
    std::lock_guard lock(stan_->mutex);
    stan_->blad_restartu = blad;
  } else if (auto okno = _biezace_okno(); okno && okno_otwarte()) {
    okno->reload();  // the window shows the page of the server that stopped
  }
  stan_->restartuje = false;
  if (!blad || przerwany) return;
  // No empty window and no box over a program that no longer serves: the launcher then ends
  // as a start that failed does.
  if (auto okno = _biezace_okno(); okno && okno_otwarte()) okno->close();
  platform::end_message_box();
}

}  // namespace kalmero_core::desktop_shell
