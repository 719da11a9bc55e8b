// HttpServer: an App served by Boost.Beast over Asio (the loops in sesja.cpp, receiving a body
// in odbior.cpp, sending an answer in odpowiedz.cpp, the access lines in linie_dostepu.cpp);
// here binding, running and stopping it.
#include <cstdio>

#include "kalmero_core/web/serwer_detail.hpp"

namespace kalmero_core::web {

namespace net = detail::net;
using tcp = detail::tcp;
using namespace std::chrono_literals;

HttpServer::HttpServer(std::shared_ptr<const App> app) : impl_(std::make_unique<Impl>()) { impl_->app = std::move(app); }

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(const std::string& host, int port) {
  impl_->host = host;
  boost::system::error_code ec;
  auto blad = [&](const std::string& opis) {
    std::lock_guard lock(impl_->mutex);
    impl_->error = "nie można nasłuchiwać na " + host + ":" + std::to_string(port) + " (" + opis + ")";
    boost::system::error_code ignoruj;
    impl_->acceptor.close(ignoruj);
    return false;
  };
  if (port < 0 || port > 65535) return blad("port poza zakresem 0–65535");
  tcp::resolver resolver(impl_->przyjmowanie);
  const auto adresy = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || adresy.empty()) return blad(ec ? ec.message() : "nieznany adres");
  const tcp::endpoint punkt = adresy.begin()->endpoint();
  impl_->acceptor.open(punkt.protocol(), ec);
  if (ec) return blad(ec.message());
  platform::przygotuj_nasluch(static_cast<std::uintptr_t>(impl_->acceptor.native_handle()));
  impl_->acceptor.bind(punkt, ec);
  if (ec) return blad(ec.message());
  impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return blad(ec.message());
  impl_->acceptor.non_blocking(true, ec);
  port_ = impl_->acceptor.local_endpoint(ec).port();
  return true;
}

bool HttpServer::run() {
  if (!impl_->acceptor.is_open()) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->error.empty()) impl_->error = "serwer nie ma gniazda do nasłuchiwania";
    return false;
  }
  platform::wiecej_deskryptorow();
  impl_->running = true;
  std::string linia = "INFO:     Serwer nasłuchuje na http://" + impl_->host + ":" + std::to_string(port_) + "\n";
  std::fwrite(linia.data(), 1, linia.size(), stdout);
  std::fflush(stdout);
  impl_->przyjmuj_w_tle();
  // The I/O contexts wait for connections until the server stops; the accepting one has its
  // loop to wait on.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> czekaja;
  for (auto& k : impl_->konteksty) czekaja.push_back(net::make_work_guard(*k));
  std::vector<std::thread> pomocnicy;
  pomocnicy.emplace_back([this] { impl_->obsluguj(impl_->przyjmowanie); });
  for (std::size_t i = 1; i < impl_->konteksty.size(); ++i)
    pomocnicy.emplace_back([this, i] { impl_->obsluguj(*impl_->konteksty[i]); });
  impl_->obsluguj(*impl_->konteksty[0]);
  impl_->zatrzymaj();
  for (auto& t : pomocnicy) t.join();
  impl_->wypisz_linie();
  // A handler still running finishes; its answer is not sent.
  impl_->pula.join();
  impl_->running = false;
  return true;
}

// Answers being made are sent first, for at most two seconds (the answer of a route that asks
// the program to end among them); idle keep-alive connections are not waited for. A stop that
// comes before run() is kept by the context, so run() then returns at once. From a thread of
// the server itself it stops at once.
void HttpServer::stop() {
  if (impl_->running && !impl_->na_watku_serwera()) {
    const auto koniec = std::chrono::steady_clock::now() + 2s;
    while (impl_->w_toku.load() > 0 && std::chrono::steady_clock::now() < koniec) std::this_thread::sleep_for(2ms);
  }
  impl_->zatrzymaj();
}

bool HttpServer::running() const { return impl_->running; }

std::size_t HttpServer::awarie_petli() const { return impl_->awarie_petli; }

void HttpServer::ustaw_czasy(const Czasy& czasy) { impl_->czasy = czasy; }

std::string HttpServer::error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

}  // namespace kalmero_core::web
