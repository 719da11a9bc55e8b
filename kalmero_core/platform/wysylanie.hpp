// A file sent to a connected socket by the system itself, with no copy in the program and no
// buffer of ours: sendfile on Linux, TransmitFile on Windows (overlapped, completed on the
// socket's own I/O loop). It brings Boost.Asio with it: only the server's files include it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <system_error>

#include "kalmero_core/platform/plik.hpp"

namespace kalmero_core::platform {

// How a sending by the system ended: the bytes that went, and why it stopped short of all.
struct WyslanePrzezSystem {
  enum class Koniec {
    wszystko,     // every byte asked for went
    koniec_pliku, // the file ended first (it was cut short meanwhile)
    za_wolno,     // the client took nothing for the whole wait
    blad,         // the system's failure, in `blad`
    bez_systemu,  // the system cannot send this file so: the file's read position is left at
                  // the first byte not sent, where the caller goes on by copying
  };
  std::uint64_t ile = 0;
  Koniec koniec = Koniec::wszystko;
  std::error_code blad;
};

// Sends `ile` bytes of the open file `plik` from offset `od` to the connected socket `gniazdo`,
// waiting at most `czas` each time the client must take more before anything else can go.
// Where the system has no such call, nothing goes (`bez_systemu`).
boost::asio::awaitable<WyslanePrzezSystem> wyslij_przez_system(boost::asio::ip::tcp::socket& gniazdo,
                                                               const Plik& plik, std::uint64_t od, std::uint64_t ile,
                                                               std::chrono::milliseconds czas);

// The bytes all sockets of the process have been sent by `wyslij_przez_system`: which way a
// download went can be seen from outside.
std::uint64_t wyslane_przez_system();

}  // namespace kalmero_core::platform
