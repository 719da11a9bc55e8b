// The server's side: an App served over HTTP/1.1 on host:port.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kalmero_core::web {

class App;

// How long the server waits for a client: a request's line and headers (from the first wait),
// each piece of an upload's body, the whole body of any other request, and each piece of an
// answer (a client that reads nothing for that long is let go).
struct Czasy {
  std::chrono::milliseconds naglowki{10'000}, kawalek_tresci{30'000}, cala_tresc{30'000}, wysylanie{60'000};
};

// Runs an App on host:port, event-driven. The server keeps no socket of another process's
// (SO_REUSEADDR only), answers with TCP_NODELAY, reads headers within a deadline and bodies
// within their route's limit, streams uploads and files, and writes one access line per
// request to standard output.
class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const App> app);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket; false with the reason in `error()`. Port 0 picks a free one.
  bool bind(const std::string& host, int port);
  // Serves until `stop`; false when it could not run.
  bool run();
  void stop();
  bool running() const;
  int port() const { return port_; }
  std::string error() const;
  // Other waits than the defaults (tests); before `run`.
  void ustaw_czasy(const Czasy& czasy);
  // Failures that escaped a completion handler and were caught by the I/O loop (each recorded
  // with a mark); 0 while every failure stays where it belongs.
  std::size_t awarie_petli() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kalmero_core::web
