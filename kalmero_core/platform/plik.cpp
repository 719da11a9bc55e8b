/*
 * Wraps the C runtime's file descriptors, with a POSIX and a Windows body for the calls that
 * differ. The opening functions return a Plik around the new descriptor; a failed open gives a
 * negative one, with the reason in errno. Of the two loops shared by both systems, czytaj returns
 * what a single read gives, while zapisz_wszystko goes on until all is written or throws. The rest
 * reads file states, copies file times, prepares sockets and raises the descriptor limit.
 */
#include "kalmero_core/platform/plik.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <winsock2.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

#include "kalmero_core/platform.hpp"

namespace kalmero_core::platform {

namespace fs = std::filesystem;

#ifdef _WIN32
namespace {
// The C runtime's open of a wide path. Its permission bits are read and write only.
int _otworz(const fs::path& sciezka, int flagi, unsigned tryb) {
  // Binary mode keeps the runtime from translating line ends. Of `tryb` only the owner's read and
  // write bits pass: 0644 becomes 0600.
  return ::_wopen(sciezka.c_str(), flagi | _O_BINARY | _O_NOINHERIT, static_cast<int>(tryb & (_S_IREAD | _S_IWRITE)));
}
}  // namespace

Plik Plik::do_dopisywania(const fs::path& sciezka, unsigned) {
  // Appends only (FILE_APPEND_DATA without FILE_WRITE_DATA): the system puts each write whole
  // at the end of the file, as O_APPEND does on POSIX systems.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  // Sharing with FILE_SHARE_DELETE lets the file be renamed or removed while this handle is open.
  HANDLE h = CreateFileW(sciezka.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Callers can tell only a denied access apart; any other failure reads as ENOENT.
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return Plik();
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  // Once the descriptor exists it owns the handle, so the handle is closed here only when none was
  // made.
  if (fd < 0) CloseHandle(h);
  return Plik(fd);
}

Plik Plik::do_czytania(const fs::path& sciezka) { return Plik(_otworz(sciezka, _O_RDONLY, 0)); }

Plik Plik::do_zapisu(const fs::path& sciezka, unsigned tryb) {
  return Plik(_otworz(sciezka, _O_WRONLY | _O_CREAT | _O_TRUNC, tryb));
}

Plik Plik::nowy(const fs::path& sciezka, unsigned tryb) {
  return Plik(_otworz(sciezka, _O_WRONLY | _O_CREAT | _O_EXCL, tryb));
}

Plik Plik::do_odczytu_i_zapisu(const fs::path& sciezka, unsigned tryb) {
  return Plik(_otworz(sciezka, _O_RDWR | _O_CREAT, tryb));
}

long long Plik::zapisz(const char* dane, std::size_t ile) const {
  // _write takes an unsigned count and returns an int, so one call is capped at 1 GiB. The result
  // can be less than `ile`, and the caller has to look at it.
  return ::_write(fd_, dane, static_cast<unsigned>(std::min<std::size_t>(ile, 1u << 30)));
}

int Plik::zamknij() {
  if (fd_ < 0) return 0;
  // The member becomes -1 before the close, so a second call returns 0 and cannot close a number
  // the system has since given to another file.
  return ::_close(std::exchange(fd_, -1));
}

// Copies nothing here and reports success.
bool kopiuj_czasy(const fs::path&, const fs::path&, std::error_code& ec) {
  ec.clear();
  return true;
}

bool przesun(const Plik& p, std::uint64_t od) { return ::_lseeki64(p.fd(), static_cast<__int64>(od), SEEK_SET) >= 0; }

void przygotuj_nasluch(std::uintptr_t gniazdo) {
  // Sockets are not inherited there.
  BOOL tak = TRUE;
  ::setsockopt(static_cast<SOCKET>(gniazdo), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&tak),
               sizeof tak);
}

int przyjmij(std::uintptr_t) {
  errno = ENOSYS;
  return -1;
}

void wiecej_deskryptorow(std::uint64_t) {}
#else
Plik Plik::do_dopisywania(const fs::path& sciezka, unsigned tryb) {
  return Plik(::open(sciezka.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, tryb));
}

Plik Plik::do_czytania(const fs::path& sciezka) { return Plik(::open(sciezka.c_str(), O_RDONLY | O_CLOEXEC)); }

Plik Plik::do_zapisu(const fs::path& sciezka, unsigned tryb) {
  return Plik(::open(sciezka.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, tryb));
}

Plik Plik::nowy(const fs::path& sciezka, unsigned tryb) {
  // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing file is never
  // emptied or reused.
  return Plik(::open(sciezka.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, tryb));
}

Plik Plik::do_odczytu_i_zapisu(const fs::path& sciezka, unsigned tryb) {
  // Without O_TRUNC the content of an existing file stays; `tryb` counts only when the file is
  // made.
  return Plik(::open(sciezka.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, tryb));
}

long long Plik::zapisz(const char* dane, std::size_t ile) const { return ::write(fd_, dane, ile); }

int Plik::zamknij() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1));
}

bool kopiuj_czasy(const fs::path& zrodlo, const fs::path& cel, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  // A source that cannot be examined is no failure: the target keeps its own times.
  if (::stat(zrodlo.c_str(), &st) != 0) return true;
  // utimensat expects the access time first, then the modification time.
  const timespec czasy[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, cel.c_str(), czasy, 0) == 0) return true;
  ec.assign(errno, std::generic_category());
  return false;
}

bool przesun(const Plik& p, std::uint64_t od) { return ::lseek(p.fd(), static_cast<off_t>(od), SEEK_SET) >= 0; }

void przygotuj_nasluch(std::uintptr_t gniazdo) {
  const int fd = static_cast<int>(gniazdo);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const int tak = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &tak, sizeof tak);
}

// accept4 gives the socket close-on-exec at once: a browser started meanwhile inherits none.
int przyjmij(std::uintptr_t gniazdo) {
  // The accepted socket is also non-blocking, so reads and writes on it return EAGAIN instead of
  // waiting.
  return ::accept4(static_cast<int>(gniazdo), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

void wiecej_deskryptorow(std::uint64_t ile) {
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    // The hard limit is the ceiling: with 1024 in force, a hard limit of 4096 and `ile` 65536, the
    // new limit is 4096.
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, static_cast<rlim_t>(ile));
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}
#endif

long long czytaj(const Plik& p, char* bufor, std::size_t ile) {
  for (;;) {
#ifdef _WIN32
    const long long n = ::_read(p.fd(), bufor, static_cast<unsigned>(ile));
#else
    const long long n = ::read(p.fd(), bufor, ile);
#endif
    // A signal that came before any data is no error, so the read is made again.
    if (n < 0 && errno == EINTR) continue;
    // May be fewer bytes than asked for; 0 is the end of the file, and a negative number leaves
    // the reason in errno.
    return n;
  }
}

void zapisz_wszystko(const Plik& p, const char* dane, std::size_t ile, const fs::path& sciezka) {
  while (ile > 0) {
#ifdef _WIN32
    const long long n = ::_write(p.fd(), dane, static_cast<unsigned>(std::min<std::size_t>(ile, 1 << 30)));
#else
    const long long n = ::write(p.fd(), dane, ile);
#endif
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno and would repeat for ever, so it is reported as a
    // full disk.
    if (n <= 0) throw fs::filesystem_error("zapis", sciezka, call_error(n < 0 ? errno : ENOSPC));
    // A short write goes on where it stopped: if 4 of 10 bytes were taken, the next call starts at
    // offset 4 with 6 left.
    dane += n;
    ile -= static_cast<std::size_t>(n);
  }
}

namespace {
#ifdef _WIN32
using Stat = struct _stat64;
int _stat_sciezki(const std::filesystem::path& p, Stat* st) { return ::_wstat64(p.c_str(), st); }
int _stat_pliku(int fd, Stat* st) { return ::_fstat64(fd, st); }
StanPliku _ze_stat(const Stat& st) {
  // Times here are whole seconds, so the nanoseconds are always 0.
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime), 0};
}
#else
using Stat = struct stat;
int _stat_sciezki(const std::filesystem::path& p, Stat* st) { return ::stat(p.c_str(), st); }
int _stat_pliku(int fd, Stat* st) { return ::fstat(fd, st); }
StanPliku _ze_stat(const Stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}
#endif
}  // namespace

// Follows links; absent when the file is missing or cannot be examined.
std::optional<StanPliku> stan_pliku(const std::filesystem::path& sciezka) {
  Stat st;
  if (_stat_sciezki(sciezka, &st) != 0) return std::nullopt;
  return _ze_stat(st);
}

// Examines the open file itself, even when its name has since been moved or given to another file.
std::optional<StanPliku> stan_pliku(int fd) {
  Stat st;
  if (_stat_pliku(fd, &st) != 0) return std::nullopt;
  return _ze_stat(st);
}

}  // namespace kalmero_core::platform
