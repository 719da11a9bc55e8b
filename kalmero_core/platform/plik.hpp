// Files and sockets by their descriptors: a file the program opens itself (its descriptor, never
// inherited by a child process — close on exec on POSIX systems; not inheritable, binary, with
// wide paths on Windows — closed at the end of its scope), the reads and writes of one, a file's
// size and time, and the listening socket's set-up on each system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kalmero_core::platform {

class Plik {
 public:
  Plik() = default;
  explicit Plik(int fd) : fd_(fd) {}
  Plik(Plik&& inny) noexcept : fd_(std::exchange(inny.fd_, -1)) {}
  Plik& operator=(Plik&& inny) noexcept {
    if (this != &inny) {
      zamknij();
      fd_ = std::exchange(inny.fd_, -1);
    }
    return *this;
  }
  ~Plik() { zamknij(); }

  // Opens `sciezka` for reading; not open (errno set) when it cannot be.
  static Plik do_czytania(const std::filesystem::path& sciezka);
  // Opens `sciezka` for appends only (made with `tryb` when missing): each write lands whole at
  // the file's end, so that lines of several threads or processes never mix (O_APPEND;
  // FILE_APPEND_DATA on Windows). Not open (errno set) when it cannot be opened.
  static Plik do_dopisywania(const std::filesystem::path& sciezka, unsigned tryb = 0644);
  // Opens `sciezka` for writing, made with `tryb` when missing and emptied when it exists.
  static Plik do_zapisu(const std::filesystem::path& sciezka, unsigned tryb = 0666);
  // Makes `sciezka` with `tryb` and opens it for writing; not open (errno EEXIST) when an entry
  // of that name exists.
  static Plik nowy(const std::filesystem::path& sciezka, unsigned tryb = 0600);
  // Opens `sciezka` for reading and writing, made with `tryb` when missing.
  static Plik do_odczytu_i_zapisu(const std::filesystem::path& sciezka, unsigned tryb = 0600);

  int fd() const { return fd_; }
  bool otwarty() const { return fd_ >= 0; }
  // Gives up the descriptor without closing it.
  int oddaj() { return std::exchange(fd_, -1); }
  // One write of up to `ile` bytes: the bytes written, or -1 with errno.
  long long zapisz(const char* dane, std::size_t ile) const;
  // Closes the file: 0, or -1 with errno when the system reports a failure (a write it had
  // kept back and could not finish). Closing a closed file does nothing.
  int zamknij();

 private:
  int fd_ = -1;
};

// Gives `cel` both time stamps (access and modification) of `zrodlo`: true when done, and where
// nothing is to be done (a source that cannot be examined; Windows, whose copy_file_over carries
// the times itself); false with errno in `ec` when `cel` refuses.
bool kopiuj_czasy(const std::filesystem::path& zrodlo, const std::filesystem::path& cel, std::error_code& ec);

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
