/*
 * Creates folders and files for the account alone, and turns ownership, disk errors, local time
 * and random bytes into simple answers. The two creators let the system call itself decide whether
 * the entry already exists, and throw filesystem_error for other failures.
 */
#include "kalmero_core/platform.hpp"

#include "kalmero_core/tekst.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <random>
#include <string>
#include <ctime>
#include <system_error>

namespace kalmero_core::platform {

namespace fs = std::filesystem;

void folder_prywatny(const fs::path& dir) {
  std::error_code ec;
  // An existing folder keeps the permissions it has. Missing parents get the usual ones; the last
  // folder alone is made with 0700.
  if (fs::is_directory(dir, ec)) return;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
#ifdef _WIN32
  fs::create_directory(dir);
#else
  // Another thread or process may have made the folder since the first test, so EEXIST is fine
  // when a folder stands there.
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(dir, ec)))
    throw fs::filesystem_error("mkdir", dir, std::error_code(errno, std::generic_category()));
#endif
}

bool plik_prywatny(const fs::path& p) {
#ifdef _WIN32
  const int fd = ::_wopen(p.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    // O_EXCL makes test and creation one step: of two callers at once, one gets true, and the
    // other gets false with the file untouched.
    if (errno == EEXIST) return false;
    throw fs::filesystem_error("open", p, std::error_code(errno, std::generic_category()));
  }
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
  return true;
}

bool nalezy_do_konta(const fs::path& p) {
#ifdef _WIN32
  (void)p;
  return true;
#else
  struct stat st {};
  // A symbolic link is judged by its own owner, not its target's; a missing entry gives false.
  return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
#endif
}

std::optional<int> odmowa_dysku(int numer) {
  switch (numer) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return ENOSPC;
    case EACCES: case EPERM:
#ifdef EROFS
    case EROFS:
#endif
      return EACCES;
    default:
      return std::nullopt;
  }
}

std::string czas_lokalny(const char* fmt, std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  // strftime returns 0 when the result does not fit in 64 bytes with its terminator, which gives
  // an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string losowe_hex(std::size_t bajty) {
  std::string los(bajty, '\0');
  auto* p = reinterpret_cast<unsigned char*>(los.data());
  if (!random_bytes(p, bajty)) {
    std::random_device rd;
    for (auto& b : los) b = static_cast<char>(rd());
  }
  return tekst::szesnastkowo(los);
}

std::string now() { return czas_lokalny("%Y-%m-%dT%H:%M:%S"); }

}  // namespace kalmero_core::platform
