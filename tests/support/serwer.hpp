// An App served on 127.0.0.1 in a thread, a port held by a plain listening socket, and
// standard error captured into a file (the log "kalmero.bledy" writes there).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "kalmero_core/platform/plik.hpp"
#include "kalmero_core/web.hpp"
#include "support.hpp"

namespace kalmero_test {

// Serves `app` on 127.0.0.1 on a port of the system's choosing until destroyed.
class Serwer {
 public:
  explicit Serwer(std::shared_ptr<const kalmero_core::web::App> app, const std::string& host = "127.0.0.1",
                  const kalmero_core::web::Czasy& czasy = {})
      : server_(std::move(app)) {
    if (!server_.bind(host, 0)) throw std::runtime_error("bind: " + server_.error());
    server_.ustaw_czasy(czasy);
    watek_ = std::thread([this] { server_.run(); });
  }
  ~Serwer() {
    server_.stop();
    watek_.join();
  }
  int port() const { return server_.port(); }

 private:
  kalmero_core::web::HttpServer server_;
  std::thread watek_;
};

// Another program's socket listening on host:port that never answers.
class ZajetyPort {
 public:
  explicit ZajetyPort(int port, const char* host = "127.0.0.1") {
    namespace net = boost::asio;
    boost::system::error_code ec;
    acceptor_.open(net::ip::tcp::v4(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind({net::ip::make_address(host, ec), static_cast<unsigned short>(port)}, ec);
    if (!ec) acceptor_.listen(16, ec);
    ok_ = !ec;
  }
  ZajetyPort(const ZajetyPort&) = delete;
  ZajetyPort& operator=(const ZajetyPort&) = delete;
  bool ok() const { return ok_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  bool ok_ = false;
};

// Sends file descriptor 2 (or `fd`: 1 for the access lines) into a temp file until destroyed.
class PrzechwytStderr {
 public:
  explicit PrzechwytStderr(int fd = STDERR_FILENO) : fd_(fd) {
    ::fflush(nullptr);
    stary_ = ::dup(fd_);
    const auto plik = kalmero_core::platform::Plik::do_dopisywania(plik_ / "stderr", 0600);
    ::dup2(plik.fd(), fd_);
  }
  ~PrzechwytStderr() {
    ::fflush(nullptr);
    ::dup2(stary_, fd_);
    ::close(stary_);
  }
  std::string tekst() const { return read_file(plik_ / "stderr"); }

  // The record that begins with "[znak] " at the start of a line, up to the next record
  // (a line beginning with "["); "" when there is none.
  std::string rekord(const std::string& znak) const {
    const std::string t = "\n" + tekst();
    const auto poczatek = t.find("\n[" + znak + "] ");
    if (poczatek == std::string::npos) return "";
    auto koniec = t.find("\n[", poczatek + 1);
    if (koniec == std::string::npos) koniec = t.size();
    std::string r = t.substr(poczatek + 1, koniec - poczatek - 1);
    if (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  }

  // How often `fragment` occurs in what was written.
  int ile(const std::string& fragment) const {
    const std::string t = tekst();
    int n = 0;
    for (auto i = t.find(fragment); i != std::string::npos; i = t.find(fragment, i + 1)) ++n;
    return n;
  }

 private:
  TempDir plik_;
  int fd_;
  int stary_ = -1;
};

}  // namespace kalmero_test
