// A file the program opens itself: its descriptor, never inherited by a child process (close
// on exec on POSIX systems; not inheritable, binary, with wide paths on Windows), closed at the
// end of its scope.
#pragma once

#include <cstddef>
#include <filesystem>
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

// Creates a new folder under `baza` whose name begins with `przedrostek` and ends with
// characters of the system's choice, readable by the account alone where the system has such
// bits (mkdtemp); returns its path. Throws std::filesystem::filesystem_error when none could be
// made.
std::filesystem::path folder_tymczasowy(const std::filesystem::path& baza, const std::string& przedrostek);

}  // namespace kalmero_core::platform
