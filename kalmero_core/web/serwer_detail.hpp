// What the parts of HttpServer share: the server's state (HttpServer::Impl) and the few steps
// one part takes from another. The parts, along the seams of Boost.Beast: the session and the
// accepting loop (sesja.cpp), receiving a body (odbior.cpp), sending an answer (odpowiedz.cpp),
// the access lines (linie_dostepu.cpp), and binding, running and stopping (server.cpp).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "kalmero_core/platform/plik.hpp"
#include "kalmero_core/web.hpp"
#include "kalmero_core/web/pobieranie.hpp"
#include "kalmero_core/web/strumien.hpp"

namespace kalmero_core::web {

namespace detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

inline constexpr std::size_t KAWALEK_CZYTANIA = 64 * 1024;  // the most one read of the HTTP parser asks for

inline const auto z_bledem = net::as_tuple(net::use_awaitable);

// Counts a scope in `n` while it lasts; `po_ostatnim` runs when the count falls back to 0.
struct Licznik {
  std::atomic<int>& n;
  void (*po_ostatnim)(void*) = nullptr;
  void* dla = nullptr;  // po_ostatnim's argument
  Licznik(std::atomic<int>& licznik, void (*przy_zerze)(void*) = nullptr, void* argument = nullptr)
      : n(licznik), po_ostatnim(przy_zerze), dla(argument) {
    ++n;
  }
  Licznik(const Licznik&) = delete;
  ~Licznik() {
    if (--n == 0 && po_ostatnim) po_ostatnim(dla);
  }
};

// Work files of one request, removed when it ends unless the handler moved them away.
struct PlikiRobocze {
  std::vector<std::filesystem::path> sciezki;
  ~PlikiRobocze() { usun(); }
  void usun() {
    for (const auto& p : sciezki) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
    sciezki.clear();
  }
};

// The access line of one request (linie_dostepu.cpp).
std::string _linia_dostepu(const Request& req, std::string_view wersja, int status, std::string_view uwaga = "");
inline std::string_view _nazwa_wersji(unsigned wersja) { return wersja == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

// Reads and drops what the client still sends of a refused body for a moment, so that it
// sees our answer instead of a reset connection, then closes (odpowiedz.cpp).
net::awaitable<void> _doczytaj_i_zamknij(Strumien& strumien);

}  // namespace detail

struct HttpServer::Impl {
  using tcp = detail::tcp;
  template <class T>
  using awaitable = detail::net::awaitable<T>;
  using Strumien = detail::Strumien;

  Impl() {
    for (int i = 0; i < watki_io; ++i) konteksty.push_back(std::make_unique<detail::net::io_context>(1));
  }

  std::shared_ptr<const App> app;
  const int watki_io = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  // One I/O context per thread: a connection stays on one of them, so its operations and its
  // deadline's timer never run at once, with no strand to pass through on every step.
  std::vector<std::unique_ptr<detail::net::io_context>> konteksty;
  std::atomic<unsigned> kolejny_kontekst{0};
  // The accepting loop on a thread of its own: the system's state of every socket is made
  // there, apart from the connections' own memory, so that what a crowd of connections took
  // can go back to the system once they have gone (a state outlives its socket, kept for the
  // next one).
  detail::net::io_context przyjmowanie{1};
  tcp::acceptor acceptor{przyjmowanie};
  // What a crowd of connections took goes back to the system a second after the last of them
  // has gone (the memory of their last operations is freed after it), once for a burst.
  detail::net::steady_timer zwrot_pamieci{przyjmowanie};
  void po_ostatniej_sesji();
  detail::net::thread_pool pula{8};  // the handlers' pool: a blocking handler takes one thread each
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
  awaitable<std::invoke_result_t<F&>> na_puli(F f) {
    co_return co_await detail::net::co_spawn(
        pula, [&f]() -> awaitable<std::invoke_result_t<F&>> { co_return f(); }, detail::net::use_awaitable);
  }

  // Access lines (linie_dostepu.cpp): those of answers finished while the I/O threads had other
  // work ready wait and go out together, in one write, once that work is done.
  std::mutex linie_mutex;
  std::string linie;
  void dostep(std::string linia, const detail::net::any_io_executor& wykonawca);
  void wypisz_linie();

  // The loops (sesja.cpp).
  void obsluguj(detail::net::io_context& kontekst);
  bool na_watku_serwera();
  void zatrzymaj();
  void awaria(std::exception_ptr e);
  void przyjmuj_w_tle();
  awaitable<void> przyjmuj();
  awaitable<void> sesja(tcp::socket gniazdo);
  awaitable<bool> zadanie(Strumien& strumien, detail::beast::flat_buffer& bufor, Request& req);

  // Receiving a body (odbior.cpp): true when it came whole and the handler may run; else the
  // connection ends, answered or not.
  awaitable<bool> odbierz_tresc(Strumien& strumien, detail::beast::flat_buffer& bufor,
                                detail::http::request_parser<detail::http::empty_body>& naglowek, Request& req,
                                const BodyPlan& plan, unsigned wersja, detail::PlikiRobocze& robocze);

  // Sending an answer (odpowiedz.cpp): true when the connection stays for another request.
  awaitable<bool> wyslij(Strumien& strumien, const Request& req, Response r, unsigned wersja, bool zostaw);
  awaitable<void> odrzuc(Strumien& strumien, const Request& req, std::exception_ptr powod, unsigned wersja,
                         bool tresc_czeka);
  void otworz_plik(const Request& req, Response& r, platform::Plik& plik, detail::PlanPliku& plan) const;
  awaitable<bool> wyslij_plik(Strumien& strumien, const Request& req, const Response& r, const platform::Plik& plik,
                              const detail::PlanPliku& plan, unsigned wersja, bool zostaw);
};

}  // namespace kalmero_core::web
