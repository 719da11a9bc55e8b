// The proxy-free local client on Boost.Beast: it connects to the address it is given and
// reads no proxy setting of any kind, so a request for 127.0.0.1 always goes straight to the
// local server. Header values reach the caller exactly as sent.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web.hpp"

namespace kalmero_core::web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr std::size_t KAWALEK = 1 << 20;
// A response header longer than this makes the header read fail, so the caller sees it as no
// answer.
constexpr std::uint32_t NAGLOWEK_MAKS = 1 << 20;

// The request target as sent: spaces and control characters percent-encoded, so that
// nothing in it can end the request line and pass for headers of its own.
std::string _cel(const std::string& target) {
  return tekst::koduj_procenty(target, [](unsigned char c) { return c > 0x20 && c != 0x7f; });
}

// The port is appended after a colon, so an IPv6 literal needs brackets to keep the two apart:
// "::1" with port 8080 is sent as "[::1]:8080".
std::string _host_for_url(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

// Callers fill this by position in braces, so the order of the fields is part of the contract.
struct Zapytanie {
  std::string method, host, target, body;
  int port = 0;
  double timeout_s = 1;
  Headers headers;
};

using NaNaglowki = std::function<bool(int, const Headers&)>;
using NaDane = std::function<bool(const char*, size_t)>;

// Failures arrive as the first element of the awaited tuple instead of being thrown, so each step
// tests its own error code.
const auto z_bledem = net::as_tuple(net::use_awaitable);

// The parameters are references that live across suspensions; this holds because `_zapytaj` blocks
// until the coroutine has ended.
net::awaitable<bool> _wykonaj(const Zapytanie& z, const NaNaglowki& na_naglowki, const NaDane& na_dane) {
  auto wykonawca = co_await net::this_coro::executor;
  const auto czas = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(z.timeout_s));
  tcp::resolver resolver(wykonawca);
  auto [ec, adresy] = co_await resolver.async_resolve(z.host, std::to_string(z.port), tcp::resolver::numeric_service, z_bledem);
  if (ec) co_return false;
  beast::tcp_stream strumien(wykonawca);
  // The deadline is absolute, so it is set afresh before each network step; a long transfer may
  // outlast `timeout_s` as long as no single step does.
  strumien.expires_after(czas);
  auto [ec_polaczenia, punkt] = co_await strumien.async_connect(adresy, z_bledem);
  if (ec_polaczenia) co_return false;
  boost::system::error_code ignoruj;
  strumien.socket().set_option(tcp::no_delay(true), ignoruj);

  http::request<http::string_body> req;
  req.method_string(z.method);
  req.target(_cel(z.target));
  req.version(11);
  req.set(http::field::host, _host_for_url(z.host) + ":" + std::to_string(z.port));
  req.set(http::field::accept, "*/*");
  // The caller's headers replace ours of the same name (a test sends a foreign Host, say).
  for (const auto& [k, v] : z.headers.items) req.erase(k);
  // Inserting, not setting, keeps repeated names such as two Cookie fields. Erasing runs as a
  // separate loop first, since otherwise the second would remove the first.
  for (const auto& [k, v] : z.headers.items) req.insert(k, v);
  if (!z.body.empty() && !z.headers.get("Content-Type")) req.set(http::field::content_type, "application/json");
  // A POST with an empty body still announces "Content-Length: 0", while a bare GET carries no
  // length. Coming after the caller's headers, this replaces a length they gave.
  if (!z.body.empty() || z.method == "POST" || z.method == "PUT" || z.method == "PATCH") req.content_length(z.body.size());
  req.body() = z.body;
  req.keep_alive(false);
  strumien.expires_after(czas);
  auto [ec_zapisu, n] = co_await http::async_write(strumien, req, z_bledem);
  if (ec_zapisu) co_return false;

  beast::flat_buffer bufor;
  http::response_parser<http::buffer_body> odp;
  odp.header_limit(NAGLOWEK_MAKS);
  // Beast's default limit would cut off large downloads.
  odp.body_limit(boost::none);
  // A HEAD answer may state a length yet has no body; without this the parser would wait for one.
  if (z.method == "HEAD") odp.skip(true);
  strumien.expires_after(czas);
  auto [ec_naglowka, m] = co_await http::async_read_header(strumien, bufor, odp, z_bledem);
  if (ec_naglowka) co_return false;
  Headers naglowki;
  for (const auto& pole : odp.get()) naglowki.add(std::string(pole.name_string()), std::string(pole.value()));
  if (!na_naglowki(static_cast<int>(odp.get().result_int()), naglowki)) co_return true;

  std::unique_ptr<char[]> kawalek(new char[KAWALEK]);
  // A read asks only for what fits in the buffer: room for 64 KiB, not pieces of 512 bytes.
  bufor.reserve(64 * 1024);
  while (!odp.is_done()) {
    // The parser moves this pointer and lowers the size as it writes, so both are reset on each
    // round.
    odp.get().body().data = kawalek.get();
    odp.get().body().size = KAWALEK;
    strumien.expires_after(czas);
    auto [e, k] = co_await http::async_read(strumien, bufor, odp, z_bledem);
    // `need_buffer` only says that the piece is full and more body follows.
    if (e && e != http::error::need_buffer) co_return false;
    // The size left is unused room: 1048576 minus 1000000 left gives 48576 bytes to pass on.
    const std::size_t ile = KAWALEK - odp.get().body().size;
    if (ile && !na_dane(kawalek.get(), ile)) co_return false;
  }
  strumien.socket().shutdown(tcp::socket::shutdown_both, ignoruj);
  co_return true;
}

bool _zapytaj(const Zapytanie& z, const NaNaglowki& na_naglowki, const NaDane& na_dane) {
  if (z.target.empty() || z.target.front() != '/') return false;
  try {
    net::io_context ioc(1);
    bool wynik = false;
    // An exception thrown by a callback ends up in `e` and turns the result into false.
    net::co_spawn(ioc, _wykonaj(z, na_naglowki, na_dane), [&](std::exception_ptr e, bool w) { wynik = !e && w; });
    ioc.run();
    return wynik;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::optional<ClientReply> _lokalnie(const std::string& method, const std::string& host, int port,
                                     const std::string& target, double timeout_s, const std::string& body,
                                     const Headers& headers) {
  ClientReply out;
  const bool ok = _zapytaj({method, host, target, body, port, timeout_s, headers},
                           [&](int status, const Headers& h) {
                             out.status = status;
                             out.headers = h;
                             return true;
                           },
                           [&](const char* d, size_t n) {
                             out.body.append(d, n);
                             return true;
                           });
  // A body that broke off midway is dropped whole, but an error status such as 404 is still a
  // reply.
  if (!ok) return std::nullopt;
  return out;
}

bool _lokalnie_strumien(const std::string& host, int port, const std::string& target, double timeout_s,
                        const std::function<bool(int, const Headers&)>& on_headers,
                        const std::function<bool(const char*, size_t)>& on_data) {
  // Stopping from `on_data` also gives false, unlike declining in `on_headers`.
  return _zapytaj({"GET", host, target, "", port, timeout_s, {}}, on_headers, on_data);
}

}  // namespace kalmero_core::web
