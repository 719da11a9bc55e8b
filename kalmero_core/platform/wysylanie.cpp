#include "kalmero_core/platform/wysylanie.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "kalmero_core/platform.hpp"

#ifdef _WIN32
#include <boost/asio/windows/overlapped_ptr.hpp>

#include <mswsock.h>
#include <io.h>
#elif defined(__linux__)
#include <sys/sendfile.h>

#include <csignal>
#endif

namespace kalmero_core::platform {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Koniec = WyslanePrzezSystem::Koniec;
using namespace net::experimental::awaitable_operators;

const auto z_bledem = net::as_tuple(net::use_awaitable);
std::atomic<std::uint64_t> g_wyslane{0};

void _policz(WyslanePrzezSystem& w, std::uint64_t n) {
  w.ile += n;
  g_wyslane.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t wyslane_przez_system() { return g_wyslane.load(std::memory_order_relaxed); }

#ifdef _WIN32

namespace {

// TransmitFile's pieces. Each waits for its client as a whole, and the client versions of
// Windows run two transfers at a time and queue the rest: a piece that a client takes quickly
// is what keeps the waits fair and a stalled client's hold short.
constexpr DWORD KAWALEK = 1 << 20;

// The file's own handle again, for overlapped reads from the offset each piece names; the
// file's handle itself where the system will not open it again.
class Nakladany {
 public:
  explicit Nakladany(const Plik& plik) : wlasny_(reinterpret_cast<HANDLE>(::_get_osfhandle(plik.fd()))) {
    drugi_ = ::ReOpenFile(wlasny_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN);
  }
  Nakladany(const Nakladany&) = delete;
  Nakladany& operator=(const Nakladany&) = delete;
  ~Nakladany() {
    if (drugi_ != INVALID_HANDLE_VALUE) ::CloseHandle(drugi_);
  }
  HANDLE uchwyt() const { return drugi_ != INVALID_HANDLE_VALUE ? drugi_ : wlasny_; }

 private:
  HANDLE wlasny_;
  HANDLE drugi_ = INVALID_HANDLE_VALUE;
};

// One piece by TransmitFile, completed through the I/O completion port of the socket's loop;
// a cancellation of the awaiting operation (the wait's end) cancels this transfer alone.
template <typename Token>
auto _przeslij(tcp::socket& gniazdo, HANDLE plik, std::uint64_t od, DWORD ile, Token&& token) {
  return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&gniazdo, plik, od, ile](auto handler) {
        auto slot = net::get_associated_cancellation_slot(handler);
        net::windows::overlapped_ptr op(gniazdo.get_executor(), std::move(handler));
        OVERLAPPED* o = op.get();
        o->Offset = static_cast<DWORD>(od);
        o->OffsetHigh = static_cast<DWORD>(od >> 32);
        const SOCKET s = gniazdo.native_handle();
        if (slot.is_connected())
          slot.assign([s, o](net::cancellation_type) { ::CancelIoEx(reinterpret_cast<HANDLE>(s), o); });
        if (!::TransmitFile(s, plik, ile, 0, o, nullptr, 0)) {
          const int blad = ::WSAGetLastError();
          if (blad != WSA_IO_PENDING) {
            if (slot.is_connected()) slot.clear();
            op.complete(boost::system::error_code(blad, net::error::get_system_category()), 0);
            return;
          }
        }
        // Whether at once or later, the completion comes through the port.
        op.release();
      },
      token);
}

}  // namespace

net::awaitable<WyslanePrzezSystem> wyslij_przez_system(tcp::socket& gniazdo, const Plik& plik, std::uint64_t od,
                                                       std::uint64_t ile, std::chrono::milliseconds czas) {
  WyslanePrzezSystem w;
  const Nakladany zrodlo(plik);
  net::steady_timer zegar(gniazdo.get_executor());
  while (w.ile < ile) {
    const auto kawalek = static_cast<DWORD>(std::min<std::uint64_t>(ile - w.ile, KAWALEK));
    zegar.expires_after(czas);
    const auto gotowe =
        co_await (_przeslij(gniazdo, zrodlo.uchwyt(), od + w.ile, kawalek, z_bledem) || zegar.async_wait(z_bledem));
    if (gotowe.index() == 1) {
      w.koniec = Koniec::za_wolno;
      break;
    }
    const auto [blad, n] = std::get<0>(gotowe);
    _policz(w, n);
    if (blad) {
      w.koniec = Koniec::blad;
      w.blad = blad;
      break;
    }
    if (n < kawalek) {
      w.koniec = Koniec::koniec_pliku;
      break;
    }
  }
  co_return w;
}

#elif defined(__linux__)

namespace {

// As much as the socket takes now: the bytes sent (0 at the file's end), or -1 with errno.
long long _sendfile(int gniazdo, int plik, std::uint64_t& od, std::size_t ile) {
  // sendfile has no MSG_NOSIGNAL: a peer that has gone would end the whole program with
  // SIGPIPE. Ignored from the first call on, a broken socket gives EPIPE like every other.
  static const bool bez_sigpipe = [] {
    struct sigaction stara {};
    if (::sigaction(SIGPIPE, nullptr, &stara) == 0 && stara.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)bez_sigpipe;
  for (;;) {
    off_t przesuniecie = static_cast<off_t>(od);
    const ssize_t n = ::sendfile(gniazdo, plik, &przesuniecie, ile);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) od += static_cast<std::uint64_t>(n);
    return n;
  }
}

}  // namespace

net::awaitable<WyslanePrzezSystem> wyslij_przez_system(tcp::socket& gniazdo, const Plik& plik, std::uint64_t od,
                                                       std::uint64_t ile, std::chrono::milliseconds czas) {
  WyslanePrzezSystem w;
  net::steady_timer zegar(gniazdo.get_executor());
  std::uint64_t pozycja = od;
  while (w.ile < ile) {
    const long long n = _sendfile(gniazdo.native_handle(), plik.fd(), pozycja,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(ile - w.ile, 1 << 30)));
    if (n > 0) {
      _policz(w, static_cast<std::uint64_t>(n));
      continue;
    }
    if (n == 0) {
      w.koniec = Koniec::koniec_pliku;
      break;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // A file the system cannot send so (no page cache behind it): the caller copies the rest.
      w.koniec = przesun(plik, pozycja) ? Koniec::bez_systemu : Koniec::blad;
      if (w.koniec == Koniec::blad) w.blad = call_error(errno);
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      w.koniec = Koniec::blad;
      w.blad = call_error(errno);
      break;
    }
    zegar.expires_after(czas);
    const auto gotowe = co_await (gniazdo.async_wait(tcp::socket::wait_write, z_bledem) || zegar.async_wait(z_bledem));
    if (gotowe.index() == 1) {
      w.koniec = Koniec::za_wolno;
      break;
    }
    if (const auto [blad] = std::get<0>(gotowe); blad) {
      w.koniec = Koniec::blad;
      w.blad = blad;
      break;
    }
  }
  co_return w;
}

#else

net::awaitable<WyslanePrzezSystem> wyslij_przez_system(tcp::socket&, const Plik&, std::uint64_t, std::uint64_t,
                                                       std::chrono::milliseconds) {
  WyslanePrzezSystem w;
  w.koniec = Koniec::bez_systemu;
  co_return w;
}

#endif

}  // namespace kalmero_core::platform
