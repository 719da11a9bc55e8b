// A connection's socket with a deadline, as Beast's tcp_stream keeps one, at a smaller cost per
// operation: setting the deadline only notes it, and one timer per connection, started at the
// earliest deadline, looks again when it fires. A deadline that passes while an operation waits
// closes the socket, and that operation ends with `beast::error::timeout`; one that passes
// between operations fails the next. All of it runs on the connection's one I/O thread.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

namespace kalmero_core::web::detail {

class Strumien {
 public:
  using executor_type = boost::asio::any_io_executor;
  using zegar_t = std::chrono::steady_clock;

  struct Stan {
    explicit Stan(boost::asio::ip::tcp::socket s) : gniazdo(std::move(s)), zegar(gniazdo.get_executor()) {}
    boost::asio::ip::tcp::socket gniazdo;
    boost::asio::steady_timer zegar;
    zegar_t::time_point termin = zegar_t::time_point::max();  // max: none
    bool czeka = false;   // the timer waits for `termin` or an earlier one
    bool minal = false;   // the deadline closed the socket under a waiting operation
    int w_toku = 0;       // operations under way

    void poczatek() {
      ++w_toku;
      // A deadline that passed while nothing waited fails the next operation.
      if (!czeka && termin != zegar_t::time_point::max()) zamknij_po_terminie();
    }
    void koniec(boost::system::error_code& ec) {
      --w_toku;
      if (!minal) return;
      minal = false;
      if (ec) ec = boost::beast::error::timeout;
    }
    void zamknij_po_terminie() {
      minal = true;
      boost::system::error_code ignoruj;
      gniazdo.close(ignoruj);
    }
  };

  // Completes an operation of the stream: the deadline's verdict first, then the caller's
  // handler, with the handler's executor, allocator and cancellation slot.
  template <class Handler>
  struct Zakonczenie {
    Handler handler;
    Stan* stan;
    void operator()(boost::system::error_code ec, std::size_t n) {
      stan->koniec(ec);
      std::move(handler)(ec, n);
    }
  };

  explicit Strumien(boost::asio::ip::tcp::socket gniazdo) : stan_(std::make_shared<Stan>(std::move(gniazdo))) {}
  Strumien(const Strumien&) = delete;
  Strumien& operator=(const Strumien&) = delete;
  ~Strumien() {
    boost::system::error_code ignoruj;
    stan_->zegar.cancel();
    stan_->gniazdo.close(ignoruj);
  }

  executor_type get_executor() noexcept { return stan_->gniazdo.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return stan_->gniazdo; }

  // The deadline of the operations from now on.
  void expires_after(zegar_t::duration czas) {
    stan_->termin = zegar_t::now() + czas;
    if (!stan_->czeka || stan_->termin < stan_->zegar.expiry()) _czuwaj(stan_);
  }
  void expires_never() { stan_->termin = zegar_t::time_point::max(); }

  template <class Bufory, class Token>
  auto async_read_some(const Bufory& bufory, Token&& token) {
    return _operacja(bufory, std::forward<Token>(token),
                     [](auto& gniazdo, const Bufory& b, auto zakonczenie) { gniazdo.async_read_some(b, std::move(zakonczenie)); });
  }
  template <class Bufory, class Token>
  auto async_write_some(const Bufory& bufory, Token&& token) {
    return _operacja(bufory, std::forward<Token>(token),
                     [](auto& gniazdo, const Bufory& b, auto zakonczenie) { gniazdo.async_write_some(b, std::move(zakonczenie)); });
  }

 private:
  // Starts `operacja` on the socket with the deadline watched, the caller's handler completed
  // through `Zakonczenie`.
  template <class Bufory, class Token, class Operacja>
  auto _operacja(const Bufory& bufory, Token&& token, Operacja operacja) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, operacja](auto handler, const Bufory& b) {
          stan_->poczatek();
          operacja(stan_->gniazdo, b, Zakonczenie<std::decay_t<decltype(handler)>>{std::move(handler), stan_.get()});
        },
        token, bufory);
  }

  // The timer waits for the deadline; when it fires it looks again: a later deadline, none, or
  // one that has passed.
  static void _czuwaj(const std::shared_ptr<Stan>& stan) {
    stan->czeka = true;
    stan->zegar.expires_at(stan->termin);
    stan->zegar.async_wait([stan](boost::system::error_code ec) {
      if (ec == boost::asio::error::operation_aborted) return;  // set again, or the stream has gone
      stan->czeka = false;
      if (stan->termin == zegar_t::time_point::max()) return;
      if (zegar_t::now() < stan->termin) {
        _czuwaj(stan);
      } else if (stan->w_toku > 0) {
        stan->zamknij_po_terminie();
      }
    });
  }

  std::shared_ptr<Stan> stan_;
};

}  // namespace kalmero_core::web::detail

namespace boost::asio {

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, kalmero_core::web::detail::Strumien::Zakonczenie<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const kalmero_core::web::detail::Strumien::Zakonczenie<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const kalmero_core::web::detail::Strumien::Zakonczenie<Handler>& h,
                  const DefaultCandidate& c) noexcept -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
