// HttpServer's loops: every connection is a coroutine on a strand of one I/O context run by a
// thread per core, so a slow or idle client costs a socket and a little memory, never a thread.
// The request line and headers are read first, within a deadline and a size limit, and decide
// the fate of the body before any of it is read. Handlers that may block (the database, the
// show-window wait) run on a pool of their own, so an I/O thread never waits for them; quick
// ones (interface files, fixed answers) run in place.
#include <cerrno>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/web/cel.hpp"
#include "kalmero_core/web/serwer_detail.hpp"

namespace kalmero_core::web {

namespace detail {

namespace {

using namespace std::chrono_literals;

// The header's parser: Beast's, refusing a field folded onto the next line (obs-fold), which
// Beast would join without a trace and another reader of the same bytes might not. A folded
// value is the only one Beast puts together outside the buffer it parses. The fields go
// straight into the request's headers, not into Beast's own list first.
class ParserNaglowka : public http::request_parser<http::empty_body> {
 public:
  ParserNaglowka(const beast::flat_buffer& bufor, Headers& naglowki) : bufor_(bufor), naglowki_(naglowki) {
    naglowki_.items.reserve(16);
  }

 private:
  void on_field_impl(http::field, beast::string_view nazwa, beast::string_view wartosc,
                     beast::error_code& ec) override {
    const auto dane = bufor_.cdata();
    const char* poczatek = static_cast<const char*>(dane.data());
    if (!wartosc.empty() && (wartosc.data() < poczatek || wartosc.data() >= poczatek + dane.size())) {
      ec = http::error::bad_value;
      return;
    }
    naglowki_.items.emplace_back(std::string(nazwa), std::string(wartosc));
  }
  const beast::flat_buffer& bufor_;
  Headers& naglowki_;
};

// The status a header that could not be read is answered with, or 0 for a connection closed
// or idle between requests (nothing to answer).
int _status_naglowka(const boost::system::error_code& ec, bool cos_przyszlo) {
  if (!cos_przyszlo || ec == http::error::end_of_stream || ec == net::error::eof ||
      ec == net::error::connection_reset)
    return 0;
  return ec == http::error::header_limit ? 431 : ec == beast::error::timeout ? 408 : 400;
}

// An endpoint's address, an IPv4 one mapped into IPv6 as itself.
net::ip::address _ip(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

// Who is at the other end of a connection, the same for each of its requests.
struct Klient {
  std::string adres;
  int port = 0;
  bool inne_konto = false;
  platform::PeerOwner wlasciciel = platform::PeerOwner::this_account;
};

Klient _klient(const tcp::socket& gniazdo) {
  Klient k;
  boost::system::error_code ec, ec_lokalny;
  const auto ep = gniazdo.remote_endpoint(ec);
  const auto lokalny = gniazdo.local_endpoint(ec_lokalny);
  if (!ec) {
    k.adres = _ip(ep).to_string();
    k.port = ep.port();
  }
  // A client of this computer: whose program it is, asked of the system once per connection.
  if (!ec && !ec_lokalny && _ip(ep).is_loopback()) {
    k.wlasciciel = platform::loopback_peer_owner(k.adres, k.port, _ip(lokalny).to_string(), lokalny.port());
    k.inne_konto = k.wlasciciel == platform::PeerOwner::other_account;
  }
  return k;
}

// Waits a little instead of spinning when the system is out of descriptors or memory; the
// other connections keep going.
net::awaitable<void> _przerwa(net::steady_timer& przerwa) {
  przerwa.expires_after(50ms);
  co_await przerwa.async_wait(z_bledem);
}

}  // namespace

}  // namespace detail

namespace net = detail::net;
namespace http = detail::http;
using detail::z_bledem;

// One request on the connection: false when the connection ends with it.
HttpServer::Impl::awaitable<bool> HttpServer::Impl::zadanie(Strumien& strumien, detail::beast::flat_buffer& bufor,
                                                            Request& req) {
  detail::ParserNaglowka naglowek(bufor, req.headers);
  naglowek.header_limit(NAGLOWEK_MAKS);
  naglowek.body_limit(boost::none);
  strumien.expires_after(czasy.naglowki);
  auto [ec, n] = co_await http::async_read_header(strumien, bufor, naglowek, z_bledem);
  if (ec) {
    if (const int status = detail::_status_naglowka(ec, naglowek.got_some()))
      co_await odrzuc(strumien, req, std::make_exception_ptr(HttpException(status)), 11, false);
    co_return false;
  }
  const auto& h = naglowek.get();
  const unsigned wersja = h.version() == 10 ? 10 : 11;
  const bool tresc_czeka = !naglowek.is_done();
  if (const int odmowa = _z_naglowka(h, req)) {
    // Whatever follows may be a body the parser did not see as one: read and dropped.
    co_await odrzuc(strumien, req, std::make_exception_ptr(HttpException(odmowa)), wersja, true);
    co_return false;
  }

  const bool zostaw = naglowek.keep_alive();
  BodyPlan plan = app->before_body(req);
  if (plan.answer) {
    const bool dalej = co_await wyslij(strumien, req, std::move(*plan.answer), wersja, zostaw && !tresc_czeka);
    if (tresc_czeka) co_await detail::_doczytaj_i_zamknij(strumien);
    co_return dalej && !tresc_czeka;
  }
  detail::PlikiRobocze robocze;
  if (tresc_czeka && !co_await odbierz_tresc(strumien, bufor, naglowek, req, plan, wersja, robocze)) co_return false;

  const detail::Licznik w_toku{this->w_toku};
  // (An if, not a conditional expression: GCC 12 destroys a temporary of `c ? x : co_await y` twice.)
  Response odpowiedz;
  if (plan.quick) odpowiedz = app->handle(req, plan);
  else odpowiedz = co_await na_puli([&] { return app->handle(req, plan); });
  robocze.usun();
  co_return co_await wyslij(strumien, req, std::move(odpowiedz), wersja, zostaw);
}

HttpServer::Impl::awaitable<void> HttpServer::Impl::sesja(tcp::socket gniazdo) {
  const detail::Licznik sesja_trwa{sesje, [](void* s) { static_cast<Impl*>(s)->po_ostatniej_sesji(); }, this};
  Strumien strumien(std::move(gniazdo));
  const detail::Klient klient = detail::_klient(strumien.socket());
  if (klient.wlasciciel == platform::PeerOwner::unknown && !nieznany_wlasciciel.exchange(true))
    dostep("INFO:     Nie można ustalić konta programu po drugiej stronie połączenia lokalnego: obsługiwany jak "
           "program tego konta\n",
           strumien.get_executor());
  // A request's header, or a trailer, never needs more: past it the read fails instead of
  // growing the buffer.
  detail::beast::flat_buffer bufor(NAGLOWEK_MAKS + detail::KAWALEK_CZYTANIA);
  try {
    for (;;) {
      Request req;
      req.remote_addr = klient.adres;
      req.remote_port = klient.port;
      req.other_account = klient.inne_konto;
      if (!co_await zadanie(strumien, bufor, req)) break;
    }
  } catch (...) {
    // A failure outside any handler ends this connection, never the server.
  }
  boost::system::error_code ec;
  strumien.socket().shutdown(tcp::socket::shutdown_both, ec);
  strumien.socket().close(ec);
}

void HttpServer::Impl::po_ostatniej_sesji() {
  // Sessions that end as the server is taken apart (its I/O contexts after the accepting one)
  // have nothing to give back to.
  if (!running) return;
  net::post(przyjmowanie, [this] {
    zwrot_pamieci.expires_after(std::chrono::seconds(1));
    zwrot_pamieci.async_wait([this](boost::system::error_code ec) {
      if (!ec && sesje.load() == 0) platform::return_free_memory();
    });
  });
}

HttpServer::Impl::awaitable<void> HttpServer::Impl::przyjmuj() {
  net::steady_timer przerwa(przyjmowanie);
  for (;;) {
    // The connections go to the I/O contexts in turn.
    auto& kontekst = *konteksty[kolejny_kontekst++ % konteksty.size()];
    tcp::socket gniazdo(kontekst);
    if constexpr (platform::PRZYJMUJE_SAM) {
      // The system's own call, so that the socket is never inheritable, not even for a moment.
      auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, z_bledem);
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      platform::Plik fd(platform::przyjmij(acceptor.native_handle()));
      if (!fd.otwarty()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) co_await detail::_przerwa(przerwa);
        continue;
      }
      boost::system::error_code blad;
      gniazdo.assign(acceptor.local_endpoint().protocol(), fd.fd(), blad);
      if (blad) continue;
      (void)fd.oddaj();
    } else {
      auto [ec, przyjete] = co_await acceptor.async_accept(kontekst, z_bledem);
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        co_await detail::_przerwa(przerwa);
        continue;
      }
      gniazdo = std::move(przyjete);
    }
    boost::system::error_code ignoruj;
    gniazdo.set_option(tcp::no_delay(true), ignoruj);
    // The session's coroutine is made on its own thread, with that thread's memory.
    net::post(kontekst, [this, g = std::move(gniazdo)]() mutable {
      auto wykonawca = g.get_executor();
      net::co_spawn(wykonawca, sesja(std::move(g)), net::detached);
    });
  }
}

// Runs an I/O context until it is stopped. A failure that escapes a completion handler (a
// library that throws inside its own operation) ends the operation and its connection, never
// the thread: it is recorded with a mark, and the loop goes on.
void HttpServer::Impl::obsluguj(net::io_context& kontekst) {
  for (;;) {
    try {
      kontekst.run();
      return;
    } catch (...) {
      awaria(std::current_exception());
    }
  }
}

bool HttpServer::Impl::na_watku_serwera() {
  if (przyjmowanie.get_executor().running_in_this_thread() || pula.get_executor().running_in_this_thread())
    return true;
  return std::any_of(konteksty.begin(), konteksty.end(),
                     [](const auto& k) { return k->get_executor().running_in_this_thread(); });
}

void HttpServer::Impl::zatrzymaj() {
  przyjmowanie.stop();
  for (auto& k : konteksty) k->stop();
}

void HttpServer::Impl::awaria(std::exception_ptr e) {
  ++awarie_petli;
  Request req;
  req.path = "(pętla serwera)";
  try {
    (void)app->answer_failure(req, e);
  } catch (...) {
  }
}

// The accepting loop; should it fail, the failure is recorded and it starts again.
void HttpServer::Impl::przyjmuj_w_tle() {
  net::co_spawn(przyjmowanie, przyjmuj(), [this](std::exception_ptr e) {
    if (!e) return;
    awaria(e);
    if (acceptor.is_open()) przyjmuj_w_tle();
  });
}

}  // namespace kalmero_core::web
