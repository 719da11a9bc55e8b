// Files and sockets by their descriptors (plik.hpp), on POSIX systems and on Windows.
#include "kalmero_core/platform/plik.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

namespace kalmero_core::platform {

namespace fs = std::filesystem;

long long czytaj(const Plik& p, char* bufor, std::size_t ile) {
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

void zapisz_wszystko(const Plik& p, const char* dane, std::size_t ile, const fs::path& sciezka) {
  while (ile > 0) {
#ifdef _WIN32
    const long long n = ::_write(p.fd(), dane, static_cast<unsigned>(std::min<std::size_t>(ile, 1 << 30)));
#else
    const long long n = ::write(p.fd(), dane, ile);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw fs::filesystem_error("zapis", sciezka, call_error(n < 0 ? errno : ENOSPC));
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

std::optional<StanPliku> stan_pliku(const std::filesystem::path& sciezka) {
  Stat st;
  if (_stat_sciezki(sciezka, &st) != 0) return std::nullopt;
  return _ze_stat(st);
}

std::optional<StanPliku> stan_pliku(int fd) {
  Stat st;
  if (_stat_pliku(fd, &st) != 0) return std::nullopt;
  return _ze_stat(st);
}


#ifdef _WIN32

int Plik::zamknij() { return fd_ < 0 ? 0 : ::_close(std::exchange(fd_, -1)); }

Plik do_czytania(const fs::path& sciezka) { return Plik(::_wopen(sciezka.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT)); }

Plik nowy_do_zapisu(const fs::path& sciezka) {
  return Plik(::_wopen(sciezka.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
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

int Plik::zamknij() { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

Plik do_czytania(const fs::path& sciezka) { return Plik(::open(sciezka.c_str(), O_RDONLY | O_CLOEXEC)); }

Plik nowy_do_zapisu(const fs::path& sciezka) {
  return Plik(::open(sciezka.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
  return ::accept4(static_cast<int>(gniazdo), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

void wiecej_deskryptorow(std::uint64_t ile) {
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, static_cast<rlim_t>(ile));
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

#endif

}  // namespace kalmero_core::platform
