// Sending an answer: its header as it goes on the wire, a body from memory in one write with
// it, a file or a range of one from the file (by the system where it can, else through a
// buffer), and a refusal followed by the rest of the refused body read and dropped.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/wysylanie.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web/serwer_detail.hpp"

namespace kalmero_core::web {

namespace detail {

namespace {

using namespace std::chrono_literals;

constexpr auto CZAS_DOCZYTANIA = 2s;  // the rest of a refused body, read and dropped
constexpr std::size_t KAWALEK_PLIKU = 256 * 1024;
constexpr std::uint64_t MALY_PLIK = 64 * 1024;  // up to this, a file goes with its header in one write

// The Date of an answer: the current second, written once per second and thread.
const std::string& _teraz_http() {
  thread_local std::pair<std::int64_t, std::string> ostatnia{-1, ""};
  const std::int64_t teraz =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (ostatnia.first != teraz) ostatnia = {teraz, data_http(teraz)};
  return ostatnia.second;
}

bool _bez_tresci(int status) { return status < 200 || status == 204 || status == 304; }

bool _bezpieczna_wartosc(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The header of an answer as it goes on the wire: the status line, the handler's headers (the
// framing ones are the server's), the type, the ones every answer carries, the connection's
// fate and the length of what follows (`dlugosc`, absent for an answer without a body).
std::string _naglowek(const Response& r, unsigned wersja, bool zostaw, std::optional<std::uint64_t> dlugosc) {
  std::string h;
  h.reserve(512);
  h += wersja == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(r.status);
  h += ' ';
  const auto powod = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status)));
  h.append(powod.data(), powod.size());
  h += "\r\n";
  const auto pole = [&](std::string_view nazwa, std::string_view wartosc) {
    h += nazwa;
    h += ": ";
    h += wartosc;
    h += "\r\n";
  };
  // One pass over the handler's headers: the framing ones are left out, and those every answer
  // carries are added only where the handler gave none of its own.
  bool typ = false, nosniff = false, ramki = false, csp = false;
  for (const auto& [k, v] : r.headers.items) {
    typ = typ || tekst::rowne_bez_wielkosci(k, "Content-Type");
    nosniff = nosniff || tekst::rowne_bez_wielkosci(k, "X-Content-Type-Options");
    ramki = ramki || tekst::rowne_bez_wielkosci(k, "X-Frame-Options");
    csp = csp || tekst::rowne_bez_wielkosci(k, "Content-Security-Policy");
    if (k.empty() || !_bezpieczna_wartosc(k) || !_bezpieczna_wartosc(v) ||
        tekst::rowne_bez_wielkosci(k, "Content-Length") || tekst::rowne_bez_wielkosci(k, "Transfer-Encoding") ||
        tekst::rowne_bez_wielkosci(k, "Connection"))
      continue;
    pole(k, v);
  }
  if (!r.content_type.empty() && !typ && _bezpieczna_wartosc(r.content_type)) pole("Content-Type", r.content_type);
  // No other site may frame the interface, and no browser guesses a type we did not send.
  if (!nosniff) pole("X-Content-Type-Options", "nosniff");
  if (!ramki) pole("X-Frame-Options", "DENY");
  if (!csp) pole("Content-Security-Policy", "frame-ancestors 'none'");
  pole("Date", _teraz_http());
  if (wersja == 10 && zostaw) pole("Connection", "keep-alive");
  if (wersja != 10 && !zostaw) pole("Connection", "close");
  if (dlugosc) pole("Content-Length", std::to_string(*dlugosc));
  h += "\r\n";
  return h;
}

// A file, or a range of it, on its way: the header until it has gone out, the bytes sent, and
// why the sending stopped short (empty while it goes on).
struct Przesylka {
  const platform::Plik& plik;
  const PlanPliku& plan;
  std::chrono::milliseconds czas;  // the longest wait for the client to take a piece
  std::string naglowek;
  std::uint64_t wyslano = 0;
  std::string przyczyna;
  boost::system::error_code ec;  // a write that failed
};

// A large file goes from the file to the socket by the system, with no buffer of ours: a
// client that stops reading holds no memory of the program while it is waited for. Where the
// system cannot, the file's position is left where the copy below goes on.
net::awaitable<void> _przez_system(Strumien& strumien, Przesylka& p) {
  using Koniec = platform::WyslanePrzezSystem::Koniec;
  const auto w = co_await platform::wyslij_przez_system(strumien.socket(), p.plik, p.plan.od, p.plan.ile, p.czas);
  p.wyslano = w.ile;
  if (w.koniec == Koniec::koniec_pliku) {
    p.przyczyna = "plik się skrócił";
  } else if (w.koniec == Koniec::za_wolno) {
    char ile[32];
    std::snprintf(ile, sizeof ile, "%g", std::chrono::duration<double>(p.czas).count());
    p.przyczyna = std::string("klient nic nie odebrał przez ") + ile + " s";
  } else if (w.koniec == Koniec::blad) {
    p.przyczyna = "wysyłanie: " + w.blad.message();
  }
}

// The rest of the file read into a buffer and written piece by piece, the header (when it has
// not gone yet) with the first piece.
net::awaitable<void> _przez_bufor(Strumien& strumien, Przesylka& p) {
  // No larger than the file: a small one costs no mapping of fresh memory for its buffer.
  const std::size_t rozmiar_bufora = static_cast<std::size_t>(std::min<std::uint64_t>(p.plan.ile, KAWALEK_PLIKU));
  std::unique_ptr<char[]> bufor(new char[rozmiar_bufora]);
  while (p.wyslano < p.plan.ile) {
    const long long przeczytano = platform::czytaj(
        p.plik, bufor.get(), static_cast<std::size_t>(std::min<std::uint64_t>(rozmiar_bufora, p.plan.ile - p.wyslano)));
    if (przeczytano <= 0) {
      p.przyczyna = przeczytano < 0 ? std::string("odczyt pliku: ") + std::strerror(errno) : "plik się skrócił";
      break;
    }
    const std::array<net::const_buffer, 2> kawalek{net::buffer(p.naglowek),
                                                   net::buffer(bufor.get(), static_cast<std::size_t>(przeczytano))};
    strumien.expires_after(p.czas);
    auto [blad, m] = co_await net::async_write(strumien, kawalek, z_bledem);
    if (blad) {
      p.ec = blad;
      p.przyczyna = blad.message();
      break;
    }
    p.wyslano += m - p.naglowek.size();
    p.naglowek.clear();
  }
}

}  // namespace

net::awaitable<void> _doczytaj_i_zamknij(Strumien& strumien) {
  boost::system::error_code ec;
  strumien.socket().shutdown(tcp::socket::shutdown_send, ec);
  strumien.expires_after(CZAS_DOCZYTANIA);
  std::array<char, 64 * 1024> smietnik;
  for (;;) {
    auto [blad, n] = co_await strumien.async_read_some(net::buffer(smietnik), z_bledem);
    if (blad) break;
  }
  strumien.socket().close(ec);
}

}  // namespace detail

namespace net = detail::net;
namespace fs = std::filesystem;
using detail::z_bledem;

HttpServer::Impl::awaitable<void> HttpServer::Impl::odrzuc(Strumien& strumien, const Request& req,
                                                           std::exception_ptr powod, unsigned wersja, bool tresc_czeka) {
  Response r = co_await na_puli([&] { return app->answer_failure(req, powod); });
  co_await wyslij(strumien, req, std::move(r), wersja, false);
  if (tresc_czeka) co_await detail::_doczytaj_i_zamknij(strumien);
}

HttpServer::Impl::awaitable<bool> HttpServer::Impl::wyslij(Strumien& strumien, const Request& req, Response r,
                                                           unsigned wersja, bool zostaw) {
  platform::Plik plik;
  detail::PlanPliku plan;
  if (r.file) otworz_plik(req, r, plik, plan);
  if (r.file) co_return co_await wyslij_plik(strumien, req, r, plik, plan, wersja, zostaw);

  // A whole answer in memory, its header and body in one write.
  const bool tresc = !detail::_bez_tresci(r.status);
  const std::string naglowek =
      detail::_naglowek(r, wersja, zostaw, tresc ? std::optional<std::uint64_t>(r.body.size()) : std::nullopt);
  const bool head = req.method == "HEAD";
  const std::array<net::const_buffer, 2> calosc{net::buffer(naglowek),
                                                net::buffer(r.body.data(), tresc && !head ? r.body.size() : 0)};
  strumien.expires_after(czasy.wysylanie);
  auto [ec, n] = co_await net::async_write(strumien, calosc, z_bledem);
  dostep(detail::_linia_dostepu(req, detail::_nazwa_wersji(wersja), r.status, ec ? "(przerwane)" : ""),
         strumien.get_executor());
  co_return !ec && zostaw;
}

// Opens the answer's file before any header goes out and plans what of it goes (ranges, HEAD
// and conditional requests for a 200 answer); a file that cannot be read, or a range outside
// it, turns the answer into the failure's, and a 304 into one without the file.
void HttpServer::Impl::otworz_plik(const Request& req, Response& r, platform::Plik& plik,
                                   detail::PlanPliku& plan) const {
  plik = platform::Plik::do_czytania(*r.file);
  const auto stan = plik.otwarty() ? detail::stan_pliku(plik.fd()) : std::nullopt;
  if (stan && r.status == 200) {
    plan = detail::plan_pliku(req, stan->rozmiar, stan->sekundy, stan->nanosekundy);
  } else if (stan) {
    plan.status = r.status;
    plan.ile = stan->rozmiar;
  }
  if (!stan || (plan.od && !platform::przesun(plik, plan.od))) {
    const int numer = errno;
    r = app->answer_failure(
        req, std::make_exception_ptr(fs::filesystem_error("open", *r.file, platform::call_error(numer))));
  } else if (plan.status == 416) {
    r = app->answer_failure(req, std::make_exception_ptr(detail::poza_plikiem(plan, stan->rozmiar)));
  } else {
    for (const auto& [k, v] : plan.naglowki.items) r.headers.set(k, v);
    r.status = plan.status;
    if (plan.status == 304) {
      // Nothing of the file goes: the client's copy is current.
      r.file.reset();
      r.content_type.clear();
    }
  }
}

// A file or one range of it, in pieces, behind a header that gives its length; a small one
// goes with its header in one write.
HttpServer::Impl::awaitable<bool> HttpServer::Impl::wyslij_plik(Strumien& strumien, const Request& req,
                                                                const Response& r, const platform::Plik& plik,
                                                                const detail::PlanPliku& plan, unsigned wersja,
                                                                bool zostaw) {
  const bool head = req.method == "HEAD";
  detail::Przesylka p{plik, plan, czasy.wysylanie, detail::_naglowek(r, wersja, zostaw, plan.ile), 0, {}, {}};
  if (head || plan.ile == 0 || plan.ile > detail::MALY_PLIK) {
    strumien.expires_after(czasy.wysylanie);
    std::tie(p.ec, std::ignore) = co_await net::async_write(strumien, net::buffer(p.naglowek), z_bledem);
    if (p.ec) p.przyczyna = p.ec.message();
    p.naglowek.clear();
  }
  if (!p.ec && !head && plan.ile > detail::MALY_PLIK) co_await detail::_przez_system(strumien, p);
  if (!p.ec && !head && p.wyslano < plan.ile && p.przyczyna.empty()) co_await detail::_przez_bufor(strumien, p);
  const bool caly = head || plan.ile == 0 ? !p.ec : p.wyslano == plan.ile;
  dostep(detail::_linia_dostepu(req, detail::_nazwa_wersji(wersja), r.status, caly ? "" : "(przerwane)"),
         strumien.get_executor());
  if (!caly) {
    // The header has gone out: no error answer can follow, but the record is written.
    (void)app->answer_failure(
        req, std::make_exception_ptr(std::runtime_error(
                 "wysyłanie pliku " + tekst::utf8(*r.file) + " przerwane po " + std::to_string(p.wyslano) + " z " +
                 std::to_string(plan.ile) + " B: " + p.przyczyna)));
    co_return false;
  }
  co_return zostaw;
}

}  // namespace kalmero_core::web
