// HttpServer: an App served by Boost.Beast over Asio. Every connection is a coroutine on a
// strand of one I/O context run by a thread per core: a slow or idle client costs a socket and
// a little memory, never a thread. The request line and headers are read first, within a
// deadline and a size limit, and decide the fate of the body before any of it is read.
// Handlers that may block (the database, the show-window wait) run on a pool of their own, so
// an I/O thread never waits for them; quick ones (interface files, fixed answers) run in place.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#ifdef _WIN32
#include <io.h>
#include <fcntl.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <tuple>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web.hpp"
#include "kalmero_core/web/cel.hpp"
#include "kalmero_core/web/multipart.hpp"
#include "kalmero_core/web/pobieranie.hpp"

namespace kalmero_core::web {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto CZAS_DOCZYTANIA = 2s;   // the rest of a refused body, read and dropped
constexpr std::size_t POLE_FORMULARZA_MAKS = 64 * 1024;
constexpr std::size_t KAWALEK_TRESCI = 1 << 20;
constexpr std::size_t KAWALEK_PLIKU = 256 * 1024;
constexpr std::uint64_t MALY_PLIK = 64 * 1024;  // up to this, a file goes with its header in one write
constexpr std::size_t KAWALEK_CZYTANIA = 64 * 1024;  // the most one read of the HTTP parser asks for
constexpr int WATKI = 8;  // the handlers' pool: a blocking handler takes one each

// A form the client got wrong: its own fault, told in Polish, no error mark.
const std::string FORMULARZ_ZLY =
    "Przesłany formularz jest uszkodzony, więc program go nie przyjął. Odśwież okno i spróbuj ponownie.";
const std::string FORMULARZ_ZA_DUZY =
    "Przesłany formularz ma za dużo części albo za długie ich nagłówki, więc program go nie przyjął. Wyślij mniej "
    "plików naraz.";

const auto z_bledem = net::as_tuple(net::use_awaitable);
using namespace net::experimental::awaitable_operators;

// --- files ----------------------------------------------------------------------------

[[noreturn]] void _blad_pliku(const char* co, const fs::path& sciezka, int numer) {
  throw fs::filesystem_error(co, sciezka, platform::call_error(numer));
}

// A file descriptor closed when it goes out of scope.
class Plik {
 public:
  Plik() = default;
  explicit Plik(int fd) : fd_(fd) {}
  Plik(Plik&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Plik& operator=(Plik&& o) noexcept {
    zamknij();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Plik() { zamknij(); }
  int fd() const { return fd_; }
  bool otwarty() const { return fd_ >= 0; }
  int zamknij() {
    if (fd_ < 0) return 0;
#ifdef _WIN32
    const int r = ::_close(std::exchange(fd_, -1));
#else
    const int r = ::close(std::exchange(fd_, -1));
#endif
    return r;
  }

 private:
  int fd_ = -1;
};

Plik _do_czytania(const fs::path& sciezka) {
#ifdef _WIN32
  return Plik(::_wopen(sciezka.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
#else
  return Plik(::open(sciezka.c_str(), O_RDONLY | O_CLOEXEC));
#endif
}

Plik _nowy_do_zapisu(const fs::path& sciezka) {
#ifdef _WIN32
  return Plik(::_wopen(sciezka.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
#else
  return Plik(::open(sciezka.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
#endif
}

long long _czytaj(const Plik& p, char* bufor, std::size_t ile) {
  for (;;) {
#ifdef _WIN32
    const long long n = ::_read(p.fd(), bufor, static_cast<unsigned>(ile));
#else
    const long long n = ::read(p.fd(), bufor, ile);
#endif
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void _zapisz_wszystko(const Plik& p, const char* dane, std::size_t ile, const fs::path& sciezka) {
  while (ile > 0) {
#ifdef _WIN32
    const long long n = ::_write(p.fd(), dane, static_cast<unsigned>(std::min<std::size_t>(ile, 1 << 30)));
#else
    const long long n = ::write(p.fd(), dane, ile);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _blad_pliku("zapis", sciezka, n < 0 ? errno : ENOSPC);
    dane += n;
    ile -= static_cast<std::size_t>(n);
  }
}

bool _przesun(const Plik& p, std::uint64_t od) {
#ifdef _WIN32
  return ::_lseeki64(p.fd(), static_cast<__int64>(od), SEEK_SET) >= 0;
#else
  return ::lseek(p.fd(), static_cast<off_t>(od), SEEK_SET) >= 0;
#endif
}

std::string _losowe_hex() {
  static thread_local std::mt19937_64 los{std::random_device{}()};
  char tekst[17];
  std::snprintf(tekst, sizeof tekst, "%016llx", static_cast<unsigned long long>(los()));
  return tekst;
}

// An endpoint's address, an IPv4 one mapped into IPv6 as itself.
net::ip::address _ip(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  return a;
}

// The request target with the value of every access key member ("klucz=") left out.
std::string _bez_klucza(std::string_view cel) {
  const auto pytajnik = cel.find('?');
  if (pytajnik == std::string_view::npos) return std::string(cel);
  std::string wynik(cel.substr(0, pytajnik + 1));
  std::string_view zapytanie = cel.substr(pytajnik + 1);
  for (bool pierwszy = true; !zapytanie.empty() || pierwszy; pierwszy = false) {
    const auto amp = zapytanie.find('&');
    const std::string_view para = zapytanie.substr(0, amp);
    zapytanie.remove_prefix(amp == std::string_view::npos ? zapytanie.size() : amp + 1);
    if (!pierwszy) wynik += '&';
    const auto rowna = para.find('=');
    if (rowna != std::string_view::npos && detail::dekoduj_procenty(para.substr(0, rowna), true) == "klucz")
      wynik += std::string(para.substr(0, rowna + 1)) + "…";
    else
      wynik += para;
  }
  return wynik;
}

// What came from the client, as it may stand in the log: printable ASCII as it is (the usual
// case, without a copy through the UTF-8 decoder), anything else escaped.
void _do_linii(std::string& linia, std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) linia += s;
  else linia += tekst::do_logu(s);
}

// Access lines on standard output, written whole by system calls of their own (no stream
// lock, no stdio buffer), with the log's watch told first. No standard output: the lines are
// lost, never the answer.
void _wypisz(std::string_view linie) { platform::wypisz_calosc(1, linie); }

// The access line of one request.
std::string _linia_dostepu(const Request& req, std::string_view wersja, int status, std::string_view uwaga = "") {
  constexpr std::size_t CEL_W_LINII = 1024;
  // The network access key never reaches the log.
  std::string bez_klucza;
  std::string_view pelny = req.target;
  if (pelny.find('?') != std::string_view::npos) pelny = bez_klucza = _bez_klucza(pelny);
  const std::string_view cel = pelny.substr(0, CEL_W_LINII);
  std::string linia;
  linia.reserve(64 + req.remote_addr.size() + req.method.size() + cel.size() + uwaga.size());
  linia += "INFO:     ";
  linia += req.remote_addr;
  linia += ':';
  linia += std::to_string(req.remote_port);
  linia += " - \"";
  _do_linii(linia, req.method);
  linia += ' ';
  _do_linii(linia, cel);
  if (pelny.size() > CEL_W_LINII) linia += "…";
  linia += ' ';
  linia += wersja;
  linia += "\" ";
  linia += std::to_string(status);
  if (!uwaga.empty()) {
    linia += ' ';
    linia += uwaga;
  }
  linia += '\n';
  return linia;
}

// The Date of an answer: the current second, written once per second and thread.
const std::string& _teraz_http() {
  thread_local std::pair<std::int64_t, std::string> ostatnia{-1, ""};
  const std::int64_t teraz =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (ostatnia.first != teraz) ostatnia = {teraz, detail::data_http(teraz)};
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
  h += http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status)));
  h += "\r\n";
  const auto jest = [&](std::string_view nazwa) {
    return std::any_of(r.headers.items.begin(), r.headers.items.end(),
                       [&](const auto& kv) { return beast::iequals(kv.first, nazwa); });
  };
  const auto pole = [&](std::string_view nazwa, std::string_view wartosc) {
    h += nazwa;
    h += ": ";
    h += wartosc;
    h += "\r\n";
  };
  for (const auto& [k, v] : r.headers.items) {
    if (k.empty() || !_bezpieczna_wartosc(k) || !_bezpieczna_wartosc(v) || beast::iequals(k, "Content-Length") ||
        beast::iequals(k, "Transfer-Encoding") || beast::iequals(k, "Connection"))
      continue;
    pole(k, v);
  }
  if (!r.content_type.empty() && !jest("Content-Type") && _bezpieczna_wartosc(r.content_type))
    pole("Content-Type", r.content_type);
  // No other site may frame the interface, and no browser guesses a type we did not send.
  if (!jest("X-Content-Type-Options")) pole("X-Content-Type-Options", "nosniff");
  if (!jest("X-Frame-Options")) pole("X-Frame-Options", "DENY");
  if (!jest("Content-Security-Policy")) pole("Content-Security-Policy", "frame-ancestors 'none'");
  pole("Date", _teraz_http());
  if (wersja == 10 && zostaw) pole("Connection", "keep-alive");
  if (wersja != 10 && !zostaw) pole("Connection", "close");
  if (dlugosc) pole("Content-Length", std::to_string(*dlugosc));
  h += "\r\n";
  return h;
}

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const App> app;
  const int watki_io = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  net::io_context ioc{watki_io};
  tcp::acceptor acceptor{ioc};
  net::thread_pool pula{WATKI};
  std::atomic<int> w_toku{0};  // requests between their handler's start and their answer's end
  mutable std::mutex mutex;
  std::string error;
  std::string host;
  std::atomic<bool> running{false};
  std::atomic<std::size_t> awarie_petli{0};
  std::atomic<int> sesje{0};  // open connections
  std::atomic<bool> nieznany_wlasciciel{false};  // a loopback client's account could not be told
  Czasy czasy;

  // Runs `f` on the handlers' pool and resumes the caller on its own thread with the result.
  template <class F>
  net::awaitable<std::invoke_result_t<F&>> na_puli(F f) {
    co_return co_await net::co_spawn(
        pula, [&f]() -> net::awaitable<std::invoke_result_t<F&>> { co_return f(); }, net::use_awaitable);
  }

  // Access lines of answers finished while the I/O threads had other work ready wait and go
  // out together, in one write, once that work is done (the first one schedules the write).
  std::mutex linie_mutex;
  std::string linie;
  void dostep(std::string linia) {
    bool pierwsza;
    {
      std::lock_guard lock(linie_mutex);
      pierwsza = linie.empty();
      linie += linia;
    }
    if (pierwsza) net::post(ioc, [this] { wypisz_linie(); });
  }
  void wypisz_linie() {
    std::string teraz;
    {
      std::lock_guard lock(linie_mutex);
      teraz.swap(linie);
    }
    _wypisz(teraz);
  }

  void obsluguj();
  void awaria(std::exception_ptr e);
  void przyjmuj_w_tle();
  net::awaitable<void> przyjmuj();
  net::awaitable<void> sesja(tcp::socket gniazdo);
  net::awaitable<bool> zadanie(beast::tcp_stream& strumien, beast::flat_buffer& bufor, Request& req);
  net::awaitable<bool> wyslij(beast::tcp_stream& strumien, const Request& req, Response r, unsigned wersja,
                              bool zostaw);
  net::awaitable<void> odrzuc(beast::tcp_stream& strumien, const Request& req, std::exception_ptr powod,
                              unsigned wersja, bool tresc_czeka);
};

namespace {

// Reads and drops what the client still sends of a refused body for a moment, so that it
// sees our answer instead of a reset connection, then closes.
net::awaitable<void> _doczytaj_i_zamknij(beast::tcp_stream& strumien) {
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

}  // namespace

net::awaitable<void> HttpServer::Impl::odrzuc(beast::tcp_stream& strumien, const Request& req,
                                              std::exception_ptr powod, unsigned wersja, bool tresc_czeka) {
  Response r = co_await na_puli([&] { return app->answer_failure(req, powod); });
  co_await wyslij(strumien, req, std::move(r), wersja, false);
  if (tresc_czeka) co_await _doczytaj_i_zamknij(strumien);
}

net::awaitable<bool> HttpServer::Impl::wyslij(beast::tcp_stream& strumien, const Request& req, Response r,
                                              unsigned wersja, bool zostaw) {
  const std::string_view nazwa_wersji = wersja == 10 ? "HTTP/1.0" : "HTTP/1.1";
  const bool head = req.method == "HEAD";
  Plik plik;
  detail::PlanPliku plan;
  if (r.file) {
    plik = _do_czytania(*r.file);
    const auto stan = plik.otwarty() ? detail::stan_pliku(plik.fd()) : std::nullopt;
    if (stan && r.status == 200) {
      plan = detail::plan_pliku(req, stan->rozmiar, stan->sekundy, stan->nanosekundy);
    } else if (stan) {
      plan.status = r.status;
      plan.ile = stan->rozmiar;
    }
    if (!stan || (plan.od && !_przesun(plik, plan.od))) {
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

  if (!r.file) {
    // A whole answer in memory, its header and body in one write.
    const bool tresc = !_bez_tresci(r.status);
    const std::string naglowek =
        _naglowek(r, wersja, zostaw, tresc ? std::optional<std::uint64_t>(r.body.size()) : std::nullopt);
    const std::array<net::const_buffer, 2> calosc{net::buffer(naglowek),
                                                  net::buffer(r.body.data(), tresc && !head ? r.body.size() : 0)};
    strumien.expires_after(czasy.wysylanie);
    auto [ec, n] = co_await net::async_write(strumien, calosc, z_bledem);
    dostep(_linia_dostepu(req, nazwa_wersji, r.status, ec ? "(przerwane)" : ""));
    co_return !ec && zostaw;
  }

  // A file or one range of it, in pieces, behind a header that gives its length; the header
  // goes out with the first piece.
  std::string naglowek = _naglowek(r, wersja, zostaw, plan.ile);
  std::uint64_t wyslano = 0;
  std::string przyczyna;
  boost::system::error_code ec;
  if (head || plan.ile == 0 || plan.ile > MALY_PLIK) {
    strumien.expires_after(czasy.wysylanie);
    std::tie(ec, std::ignore) = co_await net::async_write(strumien, net::buffer(naglowek), z_bledem);
    if (ec) przyczyna = ec.message();
    naglowek.clear();
  }
  if (!ec && !head && plan.ile > MALY_PLIK) {
    // A large file goes from the file to the socket by the system, with no buffer of ours: a
    // client that stops reading holds no memory of the program while it is waited for.
    net::steady_timer zegar(strumien.get_executor());
    std::uint64_t pozycja = plan.od;
    while (wyslano < plan.ile) {
      const long long n = platform::send_file_part(static_cast<int>(strumien.socket().native_handle()), plik.fd(),
                                                   pozycja, static_cast<std::size_t>(std::min<std::uint64_t>(plan.ile - wyslano, 1 << 30)));
      if (n > 0) {
        wyslano += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        if (n < 0 && errno == ENOSYS) break;  // copied below
        przyczyna = n == 0 ? "plik się skrócił" : std::string("wysyłanie: ") + std::strerror(errno);
        break;
      }
      zegar.expires_after(czasy.wysylanie);
      const auto gotowe = co_await (strumien.socket().async_wait(tcp::socket::wait_write, z_bledem) ||
                                    zegar.async_wait(z_bledem));
      if (gotowe.index() == 1) {
        char ile[32];
        std::snprintf(ile, sizeof ile, "%g", std::chrono::duration<double>(czasy.wysylanie).count());
        przyczyna = std::string("klient nic nie odebrał przez ") + ile + " s";
        break;
      }
      if (const auto [blad] = std::get<0>(gotowe); blad) {
        przyczyna = blad.message();
        break;
      }
    }
    if (wyslano < plan.ile && przyczyna.empty() && !_przesun(plik, pozycja)) przyczyna = "odczyt pliku: przesunięcie";
  }
  if (!ec && !head && wyslano < plan.ile && przyczyna.empty()) {
    // No larger than the file: a small one costs no mapping of fresh memory for its buffer.
    const std::size_t rozmiar_bufora = static_cast<std::size_t>(std::min<std::uint64_t>(plan.ile, KAWALEK_PLIKU));
    std::unique_ptr<char[]> bufor(new char[rozmiar_bufora]);
    while (wyslano < plan.ile) {
      const long long przeczytano = _czytaj(plik, bufor.get(), static_cast<std::size_t>(std::min<std::uint64_t>(rozmiar_bufora, plan.ile - wyslano)));
      if (przeczytano <= 0) {
        przyczyna = przeczytano < 0 ? std::string("odczyt pliku: ") + std::strerror(errno) : "plik się skrócił";
        break;
      }
      const std::array<net::const_buffer, 2> kawalek{net::buffer(naglowek),
                                                     net::buffer(bufor.get(), static_cast<std::size_t>(przeczytano))};
      strumien.expires_after(czasy.wysylanie);
      auto [blad, m] = co_await net::async_write(strumien, kawalek, z_bledem);
      if (blad) {
        ec = blad;
        przyczyna = blad.message();
        break;
      }
      wyslano += m - naglowek.size();
      naglowek.clear();
    }
  }
  const bool caly = head || plan.ile == 0 ? !ec : wyslano == plan.ile;
  dostep(_linia_dostepu(req, nazwa_wersji, r.status, caly ? "" : "(przerwane)"));
  if (!caly) {
    // The header has gone out: no error answer can follow, but the record is written.
    (void)app->answer_failure(
        req, std::make_exception_ptr(std::runtime_error(
                 "wysyłanie pliku " + tekst::utf8(*r.file) + " przerwane po " + std::to_string(wyslano) + " z " +
                 std::to_string(plan.ile) + " B: " + przyczyna)));
    co_return false;
  }
  co_return zostaw;
}

namespace {

// Counts a scope in `n` while it lasts; `po_ostatnim` runs when the count falls back to 0.
struct Licznik {
  std::atomic<int>& n;
  void (*po_ostatnim)() = nullptr;
  Licznik(std::atomic<int>& licznik, void (*przy_zerze)() = nullptr) : n(licznik), po_ostatnim(przy_zerze) { ++n; }
  Licznik(const Licznik&) = delete;
  ~Licznik() {
    if (--n == 0 && po_ostatnim) po_ostatnim();
  }
};

// The header's parser: Beast's, refusing a field folded onto the next line (obs-fold), which
// Beast would join without a trace and another reader of the same bytes might not. A folded
// value is the only one Beast puts together outside the buffer it parses.
class ParserNaglowka : public http::request_parser<http::empty_body> {
 public:
  explicit ParserNaglowka(const beast::flat_buffer& bufor) : bufor_(bufor) {}

 private:
  void on_field_impl(http::field pole, beast::string_view nazwa, beast::string_view wartosc,
                     beast::error_code& ec) override {
    const auto dane = bufor_.cdata();
    const char* poczatek = static_cast<const char*>(dane.data());
    if (!wartosc.empty() && (wartosc.data() < poczatek || wartosc.data() >= poczatek + dane.size())) {
      ec = http::error::bad_value;
      return;
    }
    get().insert(pole, nazwa, wartosc);
  }
  const beast::flat_buffer& bufor_;
};

// The body's parser: Beast's, with the trailer held to the limits of the header. Beast counts a
// trailer against no limit and throws from inside its own read for a field over 64 KiB; its
// fields are of no use to us, so none is kept.
class ParserTresci : public http::request_parser<http::buffer_body> {
 public:
  explicit ParserTresci(http::request_parser<http::empty_body>&& naglowek)
      : http::request_parser<http::buffer_body>(std::move(naglowek)) {}

 private:
  void on_field_impl(http::field, beast::string_view nazwa, beast::string_view wartosc, beast::error_code& ec) override {
    bajty_ += nazwa.size() + wartosc.size() + 4;
    if (++pola_ > POLA_MAKS || bajty_ > NAGLOWEK_MAKS) ec = http::error::header_limit;
  }
  std::size_t pola_ = 0, bajty_ = 0;
};

// Work files of one request, removed when it ends unless the handler moved them away.
struct PlikiRobocze {
  std::vector<fs::path> sciezki;
  ~PlikiRobocze() { usun(); }
  void usun() {
    for (const auto& p : sciezki) {
      std::error_code ec;
      fs::remove(p, ec);
    }
    sciezki.clear();
  }
};

// Where a body goes as it arrives: into `req.body`, or, for an upload route, through the
// form reader into work files.
class Odbiorca {
 public:
  Odbiorca(Request& req, const Upload* upload, PlikiRobocze& robocze) : req_(req), robocze_(robocze) {
    if (!upload) return;
    const auto granica = detail::granica_formularza(req.header("Content-Type").value_or(""));
    if (!granica) throw HttpException(415);
    folder_ = upload->folder();
    formularz_.emplace(*granica, detail::CzytnikFormularza::Zdarzenia{
                                     [this](const detail::CzescFormularza& c) { poczatek(c); },
                                     [this](const char* d, std::size_t n) { dane(d, n); },
                                     [this] { koniec(); }});
  }

  void podaj(const char* d, std::size_t n) {
    if (!formularz_) {
      req_.body.append(d, n);
      return;
    }
    try {
      formularz_->podaj(d, n);
    } catch (const detail::ZlyFormularz& e) {
      throw HttpException(e.status, e.status == 413 ? FORMULARZ_ZA_DUZY : FORMULARZ_ZLY);
    }
  }

  // The body is complete: a form must have ended with its closing boundary.
  void koniec_tresci() {
    if (formularz_ && !formularz_->zakonczony()) throw HttpException(400, FORMULARZ_ZLY);
  }

 private:
  void poczatek(const detail::CzescFormularza& c) {
    if (!c.plik) {
      pole_ = c.pole;
      wartosc_.clear();
      return;
    }
    fs::path sciezka = folder_ / (".wgrywany-" + _losowe_hex());
    plik_ = _nowy_do_zapisu(sciezka);
    if (!plik_.otwarty()) _blad_pliku("tworzenie", sciezka, errno);
    robocze_.sciezki.push_back(sciezka);
    req_.files.push_back({c.pole, *c.plik, c.typ, std::move(sciezka), 0});
  }
  void dane(const char* d, std::size_t n) {
    if (plik_.otwarty()) {
      _zapisz_wszystko(plik_, d, n, req_.files.back().path);
      req_.files.back().size += n;
    } else if (pole_) {
      if (wartosc_.size() + n > POLE_FORMULARZA_MAKS) throw HttpException(413);
      wartosc_.append(d, n);
    }
  }
  void koniec() {
    if (plik_.otwarty()) {
      // On the disk before the handler puts it in place and answers for it.
      if (!platform::utrwal(plik_.fd()) || plik_.zamknij() != 0) _blad_pliku("zapis", req_.files.back().path, errno);
    } else if (pole_) {
      req_.form.emplace(std::move(*pole_), std::move(wartosc_));
      pole_.reset();
      wartosc_.clear();
    }
  }

  Request& req_;
  PlikiRobocze& robocze_;
  fs::path folder_;
  std::optional<detail::CzytnikFormularza> formularz_;
  Plik plik_;
  std::optional<std::string> pole_;
  std::string wartosc_;
};

}  // namespace

// One request on the connection: false when the connection ends with it.
net::awaitable<bool> HttpServer::Impl::zadanie(beast::tcp_stream& strumien, beast::flat_buffer& bufor, Request& req) {
  ParserNaglowka naglowek(bufor);
  naglowek.header_limit(NAGLOWEK_MAKS);
  naglowek.body_limit(boost::none);
  strumien.expires_after(czasy.naglowki);
  auto [ec, n] = co_await http::async_read_header(strumien, bufor, naglowek, z_bledem);
  if (ec) {
    // Closed or idle between requests: nothing to answer.
    if (!naglowek.got_some() || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset)
      co_return false;
    const int status = ec == http::error::header_limit ? 431 : ec == beast::error::timeout ? 408 : 400;
    co_await odrzuc(strumien, req, std::make_exception_ptr(HttpException(status)), 11, false);
    co_return false;
  }
  const auto& h = naglowek.get();
  const unsigned wersja = h.version() == 10 ? 10 : 11;
  const bool tresc_czeka = !naglowek.is_done();
  const int odmowa = _z_naglowka(h, req);
  if (odmowa) {
    // Whatever follows may be a body the parser did not see as one: read and dropped.
    co_await odrzuc(strumien, req, std::make_exception_ptr(HttpException(odmowa)), wersja, true);
    co_return false;
  }

  const bool zostaw = h.keep_alive();
  BodyPlan plan = app->before_body(req);
  if (plan.answer) {
    const bool dalej = co_await wyslij(strumien, req, std::move(*plan.answer), wersja, zostaw && !tresc_czeka);
    if (tresc_czeka) co_await _doczytaj_i_zamknij(strumien);
    co_return dalej && !tresc_czeka;
  }

  PlikiRobocze robocze;
  if (tresc_czeka) {
    if (const auto dlugosc = naglowek.content_length(); dlugosc && *dlugosc > plan.limit) {
      co_await odrzuc(strumien, req, std::make_exception_ptr(HttpException(413)), wersja, true);
      co_return false;
    }
    std::exception_ptr porazka;
    std::optional<Odbiorca> odbiorca;
    try {
      odbiorca.emplace(req, plan.upload, robocze);
    } catch (...) {
      porazka = std::current_exception();
    }
    if (porazka) {
      co_await odrzuc(strumien, req, porazka, wersja, true);
      co_return false;
    }
    // No interim answer to an HTTP/1.0 client: it would not know one.
    if (const auto expect = req.header("Expect"); wersja == 11 && expect && beast::iequals(*expect, "100-continue")) {
      static constexpr std::string_view DALEJ = "HTTP/1.1 100 Continue\r\n\r\n";
      strumien.expires_after(czasy.kawalek_tresci);
      auto [blad, m] = co_await net::async_write(strumien, net::buffer(DALEJ.data(), DALEJ.size()), z_bledem);
      if (blad) co_return false;
    }

    ParserTresci tresc(std::move(naglowek));
    tresc.body_limit(plan.limit);
    // An upload may take long but must keep moving; any other body comes whole within its time.
    if (!plan.upload) strumien.expires_after(czasy.cala_tresc);
    // Room for whole reads: the buffer holds no more than the headers took, and a read only
    // asks for what fits, so a body would come in pieces of 512 bytes, one system call each.
    bufor.reserve(KAWALEK_CZYTANIA);
    const struct Zmniejsz {
      beast::flat_buffer& b;
      ~Zmniejsz() { b.shrink_to_fit(); }
    } zmniejsz{bufor};
    std::unique_ptr<char[]> kawalek(new char[KAWALEK_TRESCI]);
    std::uint64_t odebrano = 0;
    boost::system::error_code blad;
    while (!porazka && !tresc.is_done()) {
      tresc.get().body().data = kawalek.get();
      tresc.get().body().size = KAWALEK_TRESCI;
      if (plan.upload) strumien.expires_after(czasy.kawalek_tresci);
      auto [e, m] = co_await http::async_read(strumien, bufor, tresc, z_bledem);
      blad = e == http::error::need_buffer ? boost::system::error_code{} : e;
      const std::size_t ile = KAWALEK_TRESCI - tresc.get().body().size;
      odebrano += ile;
      try {
        if (ile) odbiorca->podaj(kawalek.get(), ile);
        if (!blad && tresc.is_done()) odbiorca->koniec_tresci();
      } catch (...) {
        porazka = std::current_exception();
      }
      if (blad) break;
    }
    if (!porazka && blad) {
      if (blad == http::error::body_limit) {
        porazka = std::make_exception_ptr(HttpException(413));
      } else if (blad == http::error::header_limit || blad == http::error::buffer_overflow) {
        porazka = std::make_exception_ptr(HttpException(431));
      } else if (blad == beast::error::timeout) {
        porazka = std::make_exception_ptr(HttpException(408));
      } else if (blad == http::error::partial_message || blad == net::error::eof ||
                 blad == net::error::connection_reset || blad == net::error::broken_pipe ||
                 blad == http::error::end_of_stream) {
        // The client went away mid-body (an upload cancelled, say): nobody to answer, and no
        // fault of ours; a line tells what happened.
        odbiorca.reset();
        robocze.usun();
        dostep(_linia_dostepu(req, wersja == 10 ? "HTTP/1.0" : "HTTP/1.1", 499,
                              "(klient przerwał wysyłanie po " + std::to_string(odebrano) + " B)"));
        co_return false;
      } else {
        porazka = std::make_exception_ptr(HttpException(400));
      }
    }
    if (porazka) {
      // Nothing of a refused upload stays, and the space it took is free before the answer.
      odbiorca.reset();
      robocze.usun();
      co_await odrzuc(strumien, req, porazka, wersja, !tresc.is_done());
      co_return false;
    }
  }

  const Licznik w_toku{this->w_toku};
  // (An if, not a conditional expression: GCC 12 destroys a temporary of `c ? x : co_await y` twice.)
  Response odpowiedz;
  if (plan.quick) odpowiedz = app->handle(req, plan);
  else odpowiedz = co_await na_puli([&] { return app->handle(req, plan); });
  robocze.usun();
  co_return co_await wyslij(strumien, req, std::move(odpowiedz), wersja, zostaw);
}

net::awaitable<void> HttpServer::Impl::sesja(tcp::socket gniazdo) {
  // When the last connection has gone, what a crowd of them took goes back to the system.
  const Licznik sesja_trwa{sesje, platform::return_free_memory};
  beast::tcp_stream strumien(std::move(gniazdo));
  std::string adres;
  int port = 0;
  bool inne_konto = false;
  {
    boost::system::error_code ec, ec_lokalny;
    const auto ep = strumien.socket().remote_endpoint(ec);
    const auto lokalny = strumien.socket().local_endpoint(ec_lokalny);
    if (!ec) {
      adres = _ip(ep).to_string();
      port = ep.port();
    }
    // A client of this computer: whose program it is, asked of the system once per connection.
    if (!ec && !ec_lokalny && _ip(ep).is_loopback()) {
      const auto wlasciciel = platform::loopback_peer_owner(adres, port, _ip(lokalny).to_string(), lokalny.port());
      inne_konto = wlasciciel == platform::PeerOwner::other_account;
      if (wlasciciel == platform::PeerOwner::unknown && !nieznany_wlasciciel.exchange(true))
        dostep("INFO:     Nie można ustalić konta programu po drugiej stronie połączenia lokalnego: obsługiwany jak "
               "program tego konta\n");
    }
  }
  // A request's header, or a trailer, never needs more: past it the read fails instead of
  // growing the buffer.
  beast::flat_buffer bufor(NAGLOWEK_MAKS + KAWALEK_CZYTANIA);
  try {
    for (;;) {
      Request req;
      req.remote_addr = adres;
      req.remote_port = port;
      req.other_account = inne_konto;
      if (!co_await zadanie(strumien, bufor, req)) break;
    }
  } catch (...) {
    // A failure outside any handler ends this connection, never the server.
  }
  boost::system::error_code ec;
  strumien.socket().shutdown(tcp::socket::shutdown_both, ec);
  strumien.socket().close(ec);
}

net::awaitable<void> HttpServer::Impl::przyjmuj() {
  net::steady_timer przerwa(ioc);
  for (;;) {
#ifdef _WIN32
    tcp::socket gniazdo(net::make_strand(ioc));
    auto [ec] = co_await acceptor.async_accept(gniazdo, z_bledem);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      przerwa.expires_after(50ms);
      co_await przerwa.async_wait(z_bledem);
      continue;
    }
#else
    // accept4 gives the socket close-on-exec at once: a browser started meanwhile inherits none.
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, z_bledem);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors or memory: wait a little instead of spinning; the others keep going.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        przerwa.expires_after(50ms);
        co_await przerwa.async_wait(z_bledem);
      }
      continue;
    }
    tcp::socket gniazdo(net::make_strand(ioc));
    boost::system::error_code blad;
    gniazdo.assign(acceptor.local_endpoint().protocol(), fd, blad);
    if (blad) {
      ::close(fd);
      continue;
    }
#endif
    boost::system::error_code ignoruj;
    gniazdo.set_option(tcp::no_delay(true), ignoruj);
    auto wykonawca = gniazdo.get_executor();
    net::co_spawn(wykonawca, sesja(std::move(gniazdo)), net::detached);
  }
}

// Runs the I/O context until it is stopped. A failure that escapes a completion handler (a
// library that throws inside its own operation) ends the operation and its connection, never
// the thread: it is recorded with a mark, and the loop goes on.
void HttpServer::Impl::obsluguj() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      awaria(std::current_exception());
    }
  }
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
  net::co_spawn(ioc, przyjmuj(), [this](std::exception_ptr e) {
    if (!e) return;
    awaria(e);
    if (acceptor.is_open()) przyjmuj_w_tle();
  });
}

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
  tcp::resolver resolver(impl_->ioc);
  const auto adresy = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || adresy.empty()) return blad(ec ? ec.message() : "nieznany adres");
  const tcp::endpoint punkt = adresy.begin()->endpoint();
  impl_->acceptor.open(punkt.protocol(), ec);
  if (ec) return blad(ec.message());
#ifdef _WIN32
  // Nobody else may bind the port while we hold it.
  BOOL tak = TRUE;
  ::setsockopt(impl_->acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&tak), sizeof tak);
#else
  // SO_REUSEADDR alone: a restart binds at once, while a port another server holds stays taken.
  ::fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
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
#ifndef _WIN32
  // Hundreds of slow clients must not use up the descriptors the program itself needs.
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
#endif
  impl_->running = true;
  std::string linia = "INFO:     Serwer nasłuchuje na http://" + impl_->host + ":" + std::to_string(port_) + "\n";
  std::fwrite(linia.data(), 1, linia.size(), stdout);
  std::fflush(stdout);
  impl_->przyjmuj_w_tle();
  std::vector<std::thread> pomocnicy;
  for (int i = 1; i < impl_->watki_io; ++i) pomocnicy.emplace_back([this] { impl_->obsluguj(); });
  impl_->obsluguj();
  impl_->ioc.stop();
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
  if (impl_->running && !impl_->ioc.get_executor().running_in_this_thread() &&
      !impl_->pula.get_executor().running_in_this_thread()) {
    const auto koniec = std::chrono::steady_clock::now() + 2s;
    while (impl_->w_toku.load() > 0 && std::chrono::steady_clock::now() < koniec) std::this_thread::sleep_for(2ms);
  }
  impl_->ioc.stop();
}

bool HttpServer::running() const { return impl_->running; }

std::size_t HttpServer::awarie_petli() const { return impl_->awarie_petli; }

void HttpServer::ustaw_czasy(const Czasy& czasy) { impl_->czasy = czasy; }

std::string HttpServer::error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

}  // namespace kalmero_core::web
