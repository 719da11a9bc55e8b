// The floor of the HTTP benchmark: a bare Boost.Beast server with nothing around it. One
// coroutine per connection on one I/O context run by as many threads as there are cores; it
// answers GET /api/health with a fixed JSON and GET / with index.html of FOLDER, opened and
// streamed for every request like a plain static server does. No router, no log.
// Usage: serwer_goly PORT FOLDER
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string folder;
constexpr std::string_view ZDROWIE = R"({"version":"1.1.0","product":"tampilon","konto":"000000000000"})";

net::awaitable<void> sesja(tcp::socket gniazdo) {
  beast::tcp_stream strumien(std::move(gniazdo));
  beast::flat_buffer bufor;
  for (;;) {
    http::request<http::empty_body> req;
    strumien.expires_after(std::chrono::seconds(10));
    auto [ec, n] = co_await http::async_read(strumien, bufor, req, net::as_tuple(net::use_awaitable));
    if (ec) break;
    const bool zostaw = req.keep_alive();
    if (req.target() == "/api/health") {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = ZDROWIE;
      res.prepare_payload();
      res.keep_alive(zostaw);
      auto [e, m] = co_await http::async_write(strumien, res, net::as_tuple(net::use_awaitable));
      if (e) break;
    } else {
      http::response<http::file_body> res{http::status::ok, req.version()};
      beast::error_code blad;
      res.body().open((folder + "/index.html").c_str(), beast::file_mode::scan, blad);
      if (blad) break;
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.prepare_payload();
      res.keep_alive(zostaw);
      auto [e, m] = co_await http::async_write(strumien, res, net::as_tuple(net::use_awaitable));
      if (e) break;
    }
    if (!zostaw) break;
  }
  beast::error_code ec;
  strumien.socket().shutdown(tcp::socket::shutdown_both, ec);
}

net::awaitable<void> przyjmuj(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, gniazdo] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) continue;
    gniazdo.set_option(tcp::no_delay(true));
    auto wykonawca = net::make_strand(acceptor.get_executor());
    net::co_spawn(wykonawca, sesja(std::move(gniazdo)), net::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  folder = argv[2];
  const int watki = std::max(1u, std::thread::hardware_concurrency());
  net::io_context ioc(watki);
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))});
  net::co_spawn(ioc, przyjmuj(acceptor), net::detached);
  std::vector<std::thread> pomocnicy;
  for (int i = 1; i < watki; ++i) pomocnicy.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pomocnicy) t.join();
}
