// Files and sockets by their descriptors, for the HTTP server: a descriptor closed with its
// scope, the reads and writes of one, a file's size and time, and the listening socket's set-up
// on each system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "kalmero_core/platform.hpp"

namespace kalmero_core::platform {

// A file descriptor (the C runtime's on Windows) closed when it goes out of scope.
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
  // Gives the descriptor up to a new owner: it is no longer closed here.
  int odlacz() { return std::exchange(fd_, -1); }
  // Closes it now: 0, or -1 with errno.
  int zamknij();

 private:
  int fd_ = -1;
};

// Opens a file for reading; not open (errno set) when it cannot be. Child processes do not
// inherit it.
Plik do_czytania(const std::filesystem::path& sciezka);
// Creates a new file, readable by the account alone, for writing; not open (errno set) when it
// cannot be made, or something of that name is there.
Plik nowy_do_zapisu(const std::filesystem::path& sciezka);
// Reads up to `ile` bytes: how many (0 at the end), or -1 with errno.
long long czytaj(const Plik& p, char* bufor, std::size_t ile);
// Writes all of `dane`; a failure throws std::filesystem::filesystem_error for `sciezka`
// (ENOSPC when the system takes nothing).
void zapisz_wszystko(const Plik& p, const char* dane, std::size_t ile, const std::filesystem::path& sciezka);
// Moves the read position to `od`; false with errno.
bool przesun(const Plik& p, std::uint64_t od);

// Size and modification time of a file, by its path or of an open one; absent when it cannot
// be read. On Windows the time has whole seconds: the C runtime gives no more.
struct StanPliku {
  std::uint64_t rozmiar = 0;
  std::int64_t sekundy = 0, nanosekundy = 0;
  bool operator==(const StanPliku&) const = default;
};
std::optional<StanPliku> stan_pliku(const std::filesystem::path& sciezka);
std::optional<StanPliku> stan_pliku(int fd);

// Prepares the listening socket `gniazdo` (a native handle) before its bind: no inheritance by
// child processes, and the port held as the system needs. On Windows the port is taken
// exclusively (SO_EXCLUSIVEADDRUSE), since another socket could bind it beside ours; elsewhere
// the address is reusable (SO_REUSEADDR alone), so that a restart binds at once while a port
// another server holds stays taken.
void przygotuj_nasluch(std::uintptr_t gniazdo);

// True where `przyjmij` takes a connection with the properties its children need in one call;
// elsewhere (Windows) the caller accepts by the means of its network library, whose sockets
// are not inherited there anyway.
#ifdef _WIN32
inline constexpr bool PRZYJMUJE_SAM = false;
#else
inline constexpr bool PRZYJMUJE_SAM = true;
#endif
// Takes one waiting connection of the non-blocking listening socket `gniazdo` as a
// non-blocking socket that child processes do not inherit: its descriptor, or -1 with errno
// (EAGAIN: none waiting; EMFILE, ENFILE, ENOBUFS, ENOMEM: out of resources for now); -1 with
// ENOSYS where PRZYJMUJE_SAM is false.
int przyjmij(std::uintptr_t gniazdo);

// Raises the number of descriptors the program may hold open to at most `ile` where the
// system has such a limit and allows more than it holds now: hundreds of slow clients must not
// use up those the program itself needs.
void wiecej_deskryptorow(std::uint64_t ile = 65536);

}  // namespace kalmero_core::platform
