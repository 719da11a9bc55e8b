// The proxy-free local client. cpp-httplib's client reads no proxy variable, so a request
// for 127.0.0.1 always goes straight to the local server.
#include <httplib.h>

#include "kalmero_core/web.hpp"

namespace kalmero_core::web {

namespace {
void _set_timeouts(httplib::Client& c, double timeout_s) {
  auto sec = static_cast<time_t>(timeout_s);
  auto usec = static_cast<time_t>((timeout_s - static_cast<double>(sec)) * 1e6);
  c.set_connection_timeout(sec, usec);
  c.set_read_timeout(sec, usec);
  c.set_write_timeout(sec, usec);
}

std::string _host_for_url(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}
}  // namespace

std::optional<ClientReply> _lokalnie(const std::string& method, const std::string& host, int port,
                                     const std::string& target, double timeout_s, const std::string& body,
                                     const Headers& headers) {
  try {
    httplib::Client c(_host_for_url(host), port);
    _set_timeouts(c, timeout_s);
    c.set_keep_alive(false);
    httplib::Headers h;
    for (const auto& [k, v] : headers.items) h.emplace(k, v);
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = h;
    req.body = body;
    if (!body.empty() && !headers.get("Content-Type")) req.headers.emplace("Content-Type", "application/json");
    if (body.empty() && (method == "POST" || method == "PUT" || method == "PATCH"))
      req.headers.emplace("Content-Length", "0");
    auto res = c.send(req);
    if (!res) return std::nullopt;
    ClientReply out;
    out.status = res->status;
    for (const auto& [k, v] : res->headers) out.headers.add(k, v);
    out.body = std::move(res->body);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

bool _lokalnie_strumien(const std::string& host, int port, const std::string& target, double timeout_s,
                        const std::function<bool(int, const Headers&)>& on_headers,
                        const std::function<bool(const char*, size_t)>& on_data) {
  try {
    httplib::Client c(_host_for_url(host), port);
    _set_timeouts(c, timeout_s);
    bool body_wanted = true;
    auto res = c.Get(
        target,
        [&](const httplib::Response& r) {
          Headers h;
          for (const auto& [k, v] : r.headers) h.add(k, v);
          body_wanted = on_headers(r.status, h);
          return body_wanted;
        },
        [&](const char* data, size_t len) { return on_data(data, len); });
    // A body the caller declined is no failure of the transfer.
    if (!res) return !body_wanted && res.error() == httplib::Error::Canceled;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kalmero_core::web
