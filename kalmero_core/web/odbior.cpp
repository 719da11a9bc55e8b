// Receiving a body: read in pieces by Beast's parser, within the route's limit and time, into
// the request or, for an upload route, through the form reader into work files.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web/cel.hpp"
#include "kalmero_core/web/multipart.hpp"
#include "kalmero_core/web/serwer_detail.hpp"

namespace kalmero_core::web {

namespace detail {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t POLE_FORMULARZA_MAKS = 64 * 1024;
constexpr std::size_t KAWALEK_TRESCI = 1 << 20;

// A form the client got wrong: its own fault, told in Polish, no error mark.
const std::string FORMULARZ_ZLY =
    "Przesłany formularz jest uszkodzony, więc program go nie przyjął. Odśwież okno i spróbuj ponownie.";
const std::string FORMULARZ_ZA_DUZY =
    "Przesłany formularz ma za dużo części albo za długie ich nagłówki, więc program go nie przyjął. Wyślij mniej "
    "plików naraz.";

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

// Where a body goes as it arrives: into `req.body`, or, for an upload route, through the
// form reader into work files.
class Odbiorca {
 public:
  Odbiorca(Request& req, const Upload* upload, PlikiRobocze& robocze) : req_(req), robocze_(robocze) {
    if (!upload) return;
    const auto granica = granica_formularza(req.header("Content-Type").value_or(""));
    if (!granica) throw HttpException(415);
    folder_ = upload->folder();
    formularz_.emplace(*granica, CzytnikFormularza::Zdarzenia{[this](const CzescFormularza& c) { poczatek(c); },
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
    } catch (const ZlyFormularz& e) {
      throw HttpException(e.status, e.status == 413 ? FORMULARZ_ZA_DUZY : FORMULARZ_ZLY);
    }
  }

  // The body is complete: a form must have ended with its closing boundary.
  void koniec_tresci() {
    if (formularz_ && !formularz_->zakonczony()) throw HttpException(400, FORMULARZ_ZLY);
  }

 private:
  [[noreturn]] static void _blad_pliku(const char* co, const fs::path& sciezka, int numer) {
    throw fs::filesystem_error(co, sciezka, platform::call_error(numer));
  }
  void poczatek(const CzescFormularza& c) {
    if (!c.plik) {
      pole_ = c.pole;
      wartosc_.clear();
      return;
    }
    fs::path sciezka = folder_ / (".wgrywany-" + platform::losowe_hex(8));
    plik_ = platform::Plik::nowy(sciezka);
    if (!plik_.otwarty()) _blad_pliku("tworzenie", sciezka, errno);
    robocze_.sciezki.push_back(sciezka);
    req_.files.push_back({c.pole, *c.plik, c.typ, std::move(sciezka), 0});
  }
  void dane(const char* d, std::size_t n) {
    if (plik_.otwarty()) {
      platform::zapisz_wszystko(plik_, d, n, req_.files.back().path);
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
  std::optional<CzytnikFormularza> formularz_;
  platform::Plik plik_;
  std::optional<std::string> pole_;
  std::string wartosc_;
};

// The receiver of a request's body, or the failure that refuses the body before any of it.
std::exception_ptr _odbiorca(std::optional<Odbiorca>& odbiorca, Request& req, const Upload* upload,
                             PlikiRobocze& robocze) {
  try {
    odbiorca.emplace(req, upload, robocze);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// How reading the body ended: the receiver's failure, the read's error, the bytes taken.
struct Wczytanie {
  std::exception_ptr porazka;
  boost::system::error_code blad;
  std::uint64_t odebrano = 0;
};

// The body, read piece by piece into `kawalek` and handed to the receiver as it comes. An
// upload may take long but must keep moving; any other body comes whole within its time.
net::awaitable<Wczytanie> _czytaj_tresc(Strumien& strumien, beast::flat_buffer& bufor, ParserTresci& tresc,
                                        Odbiorca& odbiorca, bool upload, const Czasy& czasy) {
  if (!upload) strumien.expires_after(czasy.cala_tresc);
  std::unique_ptr<char[]> kawalek(new char[KAWALEK_TRESCI]);
  Wczytanie w;
  while (!w.porazka && !tresc.is_done()) {
    tresc.get().body().data = kawalek.get();
    tresc.get().body().size = KAWALEK_TRESCI;
    if (upload) strumien.expires_after(czasy.kawalek_tresci);
    auto [e, m] = co_await http::async_read(strumien, bufor, tresc, z_bledem);
    w.blad = e == http::error::need_buffer ? boost::system::error_code{} : e;
    const std::size_t ile = KAWALEK_TRESCI - tresc.get().body().size;
    w.odebrano += ile;
    try {
      if (ile) odbiorca.podaj(kawalek.get(), ile);
      if (!w.blad && tresc.is_done()) odbiorca.koniec_tresci();
    } catch (...) {
      w.porazka = std::current_exception();
    }
    if (w.blad) break;
  }
  co_return w;
}

// The client went away mid-body (an upload cancelled, say): nobody to answer, and no fault of
// ours.
bool _klient_odszedl(const boost::system::error_code& blad) {
  return blad == http::error::partial_message || blad == net::error::eof || blad == net::error::connection_reset ||
         blad == net::error::broken_pipe || blad == http::error::end_of_stream;
}

// The answer's status for a body read that failed otherwise.
int _status_bledu(const boost::system::error_code& blad) {
  if (blad == http::error::body_limit) return 413;
  if (blad == http::error::header_limit || blad == http::error::buffer_overflow) return 431;
  if (blad == beast::error::timeout) return 408;
  return 400;
}

}  // namespace

}  // namespace detail

HttpServer::Impl::awaitable<bool> HttpServer::Impl::odbierz_tresc(
    Strumien& strumien, detail::beast::flat_buffer& bufor, detail::http::request_parser<detail::http::empty_body>& naglowek,
    Request& req, const BodyPlan& plan, unsigned wersja, detail::PlikiRobocze& robocze) {
  namespace net = detail::net;
  if (const auto dlugosc = naglowek.content_length(); dlugosc && *dlugosc > plan.limit) {
    co_await odrzuc(strumien, req, std::make_exception_ptr(HttpException(413)), wersja, true);
    co_return false;
  }
  std::optional<detail::Odbiorca> odbiorca;
  if (auto porazka = detail::_odbiorca(odbiorca, req, plan.upload, robocze)) {
    co_await odrzuc(strumien, req, porazka, wersja, true);
    co_return false;
  }
  // No interim answer to an HTTP/1.0 client: it would not know one.
  if (const auto expect = req.header("Expect");
      wersja == 11 && expect && detail::beast::iequals(*expect, "100-continue")) {
    static constexpr std::string_view DALEJ = "HTTP/1.1 100 Continue\r\n\r\n";
    strumien.expires_after(czasy.kawalek_tresci);
    auto [blad, m] = co_await net::async_write(strumien, net::buffer(DALEJ.data(), DALEJ.size()), detail::z_bledem);
    if (blad) co_return false;
  }

  detail::ParserTresci tresc(std::move(naglowek));
  tresc.body_limit(plan.limit);
  // Room for whole reads: the buffer holds no more than the headers took, and a read only
  // asks for what fits, so a body would come in pieces of 512 bytes, one system call each.
  bufor.reserve(detail::KAWALEK_CZYTANIA);
  const struct Zmniejsz {
    detail::beast::flat_buffer& b;
    ~Zmniejsz() { b.shrink_to_fit(); }
  } zmniejsz{bufor};
  const auto w = co_await detail::_czytaj_tresc(strumien, bufor, tresc, *odbiorca, plan.upload != nullptr, czasy);
  if (!w.porazka && w.blad && detail::_klient_odszedl(w.blad)) {
    // A line tells what happened.
    odbiorca.reset();
    robocze.usun();
    dostep(detail::_linia_dostepu(req, detail::_nazwa_wersji(wersja), 499,
                                  "(klient przerwał wysyłanie po " + std::to_string(w.odebrano) + " B)"),
           strumien.get_executor());
    co_return false;
  }
  const auto porazka = w.porazka ? w.porazka
                       : w.blad  ? std::make_exception_ptr(HttpException(detail::_status_bledu(w.blad)))
                                 : nullptr;
  if (porazka) {
    // Nothing of a refused upload stays, and the space it took is free before the answer.
    odbiorca.reset();
    robocze.usun();
    co_await odrzuc(strumien, req, porazka, wersja, !tresc.is_done());
    co_return false;
  }
  co_return true;
}

}  // namespace kalmero_core::web
