// The proxy-free local client. cpp-httplib's client reads no proxy variable, so a request
// for 127.0.0.1 always goes straight to the local server.
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <vector>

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

// The request target as sent: spaces and control characters percent-encoded, so that
// nothing in it can end the request line and pass for headers of its own.
std::string _cel(const std::string& target) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string _host_for_url(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}
}  // namespace

std::optional<ClientReply> _lokalnie(const std::string& method, const std::string& host, int port,
                                     const std::string& target, double timeout_s, const std::string& body,
                                     const Headers& headers) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  try {
    httplib::Client c(_host_for_url(host), port);
    _set_timeouts(c, timeout_s);
    c.set_keep_alive(false);
    httplib::Headers h;
    for (const auto& [k, v] : headers.items) h.emplace(k, v);
    httplib::Request req;
    req.method = method;
    req.path = _cel(target);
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

namespace {

// A connected socket to host:port within `timeout_s`, or -1.
int _polacz(const std::string& host, int port, double timeout_s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(timeout_s * 1000)) != 1 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  return fd;
}

// Reads what the socket has, waiting at most `timeout_s`; 0 at the end, -1 on failure.
ssize_t _czytaj(int fd, char* buf, size_t len, double timeout_s) {
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, static_cast<int>(timeout_s * 1000))) < 0 && errno == EINTR) {
  }
  if (r != 1) return -1;
  ssize_t n;
  while ((n = ::recv(fd, buf, len, 0)) < 0 && errno == EINTR) {
  }
  return n;
}


struct Gniazdo {
  int fd;
  ~Gniazdo() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Written on the socket itself: the library's client percent-decodes every header value it
// reads, which would turn the file name of a download into another name.
bool _lokalnie_strumien(const std::string& host, int port, const std::string& target, double timeout_s,
                        const std::function<bool(int, const Headers&)>& on_headers,
                        const std::function<bool(const char*, size_t)>& on_data) {
  if (target.empty() || target.front() != '/') return false;
  try {
    Gniazdo s{_polacz(host, port, timeout_s)};
    if (s.fd < 0) return false;
    const std::string request = "GET " + _cel(target) + " HTTP/1.1\r\nHost: " + _host_for_url(host) + ":" +
                                std::to_string(port) + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    for (size_t sent = 0; sent < request.size();) {
      pollfd p{s.fd, POLLOUT, 0};
      int r;
      while ((r = ::poll(&p, 1, static_cast<int>(timeout_s * 1000))) < 0 && errno == EINTR) {
      }
      if (r != 1) return false;
      ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }

    constexpr size_t CHUNK = 1 << 20;
    std::vector<char> buf(CHUNK);
    std::string head;
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = _czytaj(s.fd, buf.data(), buf.size(), timeout_s);
      if (n <= 0 || head.size() > (1 << 20)) return false;
      head.append(buf.data(), static_cast<size_t>(n));
      head_end = head.find("\r\n\r\n");
    }
    std::string rest = head.substr(head_end + 4);
    head.resize(head_end);

    // Status line and headers, values as sent.
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (line.size() < 12 || line.rfind("HTTP/", 0) != 0) return false;
    const int status = std::stoi(line.substr(9, 3));
    Headers headers;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      headers.add(line.substr(0, colon), value);
    }
    if (!on_headers(status, headers)) return true;

    std::optional<uint64_t> remaining;
    if (auto cl = headers.get("Content-Length")) remaining = std::stoull(*cl);
    const bool chunked = headers.get("Transfer-Encoding").value_or("").find("chunked") != std::string::npos;

    if (chunked) {
      // Collects everything, then decodes the chunks: our server never chunks large files.
      std::string all = rest;
      for (ssize_t n; (n = _czytaj(s.fd, buf.data(), buf.size(), timeout_s)) != 0;) {
        if (n < 0) return false;
        all.append(buf.data(), static_cast<size_t>(n));
      }
      for (size_t pos = 0;;) {
        size_t eol = all.find("\r\n", pos);
        if (eol == std::string::npos) return false;
        size_t size = std::stoul(all.substr(pos, eol - pos), nullptr, 16);
        if (size == 0) return true;
        if (eol + 2 + size > all.size()) return false;
        if (!on_data(all.data() + eol + 2, size)) return false;
        pos = eol + 2 + size + 2;
      }
    }

    auto deliver = [&](const char* data, size_t len) {
      if (remaining) len = static_cast<size_t>(std::min<uint64_t>(len, *remaining));
      if (len && !on_data(data, len)) return false;
      if (remaining) *remaining -= len;
      return true;
    };
    if (!deliver(rest.data(), rest.size())) return false;
    while (!remaining || *remaining > 0) {
      ssize_t n = _czytaj(s.fd, buf.data(), buf.size(), timeout_s);
      if (n == 0) return !remaining;  // without a length the body ends with the connection
      if (n < 0) return false;
      if (!deliver(buf.data(), static_cast<size_t>(n))) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kalmero_core::web
