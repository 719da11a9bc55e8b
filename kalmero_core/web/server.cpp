// HttpServer: an App served by cpp-httplib on one host and port.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "kalmero_core/web.hpp"

namespace kalmero_core::web {

namespace {

constexpr size_t CHUNK = 1 << 20;

Request _to_request(const httplib::Request& h) {
  Request r;
  r.method = h.method;
  r.path = h.path;
  r.target = h.target;
  for (const auto& [k, v] : h.headers) r.headers.add(k, v);
  for (const auto& [k, v] : h.params) r.query.emplace(k, v);
  r.body = h.body;
  for (const auto& [name, f] : h.files) r.files.push_back({f.name, f.filename, f.content_type, f.content});
  r.remote_addr = h.remote_addr;
  r.remote_port = h.remote_port;
  return r;
}

void _to_response(Response&& r, httplib::Response& h) {
  h.status = r.status;
  for (auto& [k, v] : r.headers.items) h.headers.emplace(k, v);
  if (r.file) {
    auto in = std::make_shared<std::ifstream>(*r.file, std::ios::binary);
    std::error_code ec;
    auto size = std::filesystem::file_size(*r.file, ec);
    if (!*in || ec) {
      h.status = 500;
      h.set_content(dump_json({{"detail", "Nie udało się odczytać pliku. Spróbuj jeszcze raz."}}), "application/json");
      return;
    }
    h.set_content_provider(static_cast<size_t>(size), r.content_type,
                           [in](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buf(std::min(length, CHUNK));
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                             auto n = in->gcount();
                             if (n <= 0) return false;
                             return sink.write(buf.data(), static_cast<size_t>(n));
                           });
    return;
  }
  if (r.content_type.empty()) {
    h.body = std::move(r.body);
  } else {
    h.set_content(std::move(r.body), r.content_type.c_str());
  }
}

// One access line per request on standard output, written whole.
void _access_line(const httplib::Request& req, const httplib::Response& res) {
  std::string line = "INFO:     " + req.remote_addr + ":" + std::to_string(req.remote_port) + " - \"" +
                     req.method + " " + req.target + " " + req.version + "\" " + std::to_string(res.status) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

struct HttpServer::Impl {
  httplib::Server svr;
  std::shared_ptr<const App> app;
  mutable std::mutex mutex;
  std::string error;
  std::string host;
  // A stop that comes before the accept loop runs must not be lost.
  std::atomic<bool> run_entered{false};
  std::atomic<bool> stop_requested{false};
};

HttpServer::HttpServer(std::shared_ptr<const App> app) : impl_(std::make_unique<Impl>()) {
  impl_->app = std::move(app);
  auto& svr = impl_->svr;
  svr.set_tcp_nodelay(true);
  // SO_REUSEADDR alone: with SO_REUSEPORT a second server could share a taken port.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_keep_alive_max_count(1000);
  // A download waits unread while the user picks a place in a Save dialog, for as long as
  // the user takes.
  svr.set_write_timeout(3600, 0);
  svr.set_read_timeout(60, 0);
  svr.set_logger(_access_line);
  // Requests the library refuses by itself (a broken multipart body, say) get a Polish
  // sentence instead of an empty answer.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.has_header("Content-Type")) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(dump_json({{"detail", "Program nie mógł odczytać tego żądania. Odśwież okno i spróbuj ponownie."}}),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  auto handler = [this](const httplib::Request& hreq, httplib::Response& hres) {
    Request req = _to_request(hreq);
    _to_response(impl_->app->handle(req), hres);
  };
  // "." would leave out paths with line breaks (decoded from %0A), which then got the
  // library's own 404.
  const char* pattern = R"([\s\S]*)";
  svr.Get(pattern, handler);
  svr.Post(pattern, handler);
  svr.Put(pattern, handler);
  svr.Patch(pattern, handler);
  svr.Delete(pattern, handler);
  svr.Options(pattern, handler);
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(const std::string& host, int port) {
  errno = 0;
  impl_->host = host;
  if (port == 0) {
    int p = impl_->svr.bind_to_any_port(host);
    if (p > 0) {
      port_ = p;
      return true;
    }
  } else if (impl_->svr.bind_to_port(host, port)) {
    port_ = port;
    return true;
  }
  int err = errno;
  std::lock_guard lock(impl_->mutex);
  impl_->error = "nie można nasłuchiwać na " + host + ":" + std::to_string(port) +
                 (err ? " (" + std::string(std::strerror(err)) + ")" : "");
  return false;
}

bool HttpServer::run() {
  impl_->run_entered = true;
  if (impl_->stop_requested) {
    impl_->run_entered = false;
    return true;
  }
  std::string line = "INFO:     Serwer nasłuchuje na http://" + impl_->host + ":" + std::to_string(port_) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  bool ok = impl_->svr.listen_after_bind();
  impl_->run_entered = false;
  if (!ok) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->error.empty()) impl_->error = "serwer przerwał pracę";
  }
  return ok;
}

void HttpServer::stop() {
  impl_->stop_requested = true;
  if (impl_->run_entered) {
    // run() has passed its check: wait until the loop runs so that stop() reaches it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!impl_->svr.is_running() && std::chrono::steady_clock::now() < end && impl_->run_entered)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->svr.stop();
}
bool HttpServer::running() const { return impl_->svr.is_running(); }

std::string HttpServer::error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

}  // namespace kalmero_core::web
