// The product log: one whole line per write, rotation at start-up, and the redirect of both
// standard streams into it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/detail.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::desktop_shell {

namespace fs = std::filesystem;

fs::path log_path() {
  if (!_PRODUCT) throw std::runtime_error("desktop_shell: brak produktu");
  return _PRODUCT->log_path();
}

std::string miejsce_rekordow() {
  try {
    const std::string dziennik = tekst::utf8(log_path());
#ifdef _WIN32
    return dziennik;
#else
    struct stat bledy {}, plik {};
    if (::fstat(STDERR_FILENO, &bledy) != 0) return dziennik;
    if (::stat(log_path().c_str(), &plik) == 0 && plik.st_dev == bledy.st_dev && plik.st_ino == bledy.st_ino)
      return dziennik;
    if (!S_ISREG(bledy.st_mode)) return "";
    std::error_code ec;
    const fs::path cel = fs::read_symlink("/proc/self/fd/2", ec);
    return ec ? dziennik : tekst::utf8(cel);
#endif
  } catch (...) {
    return "";
  }
}

void _log(const std::string& msg) {
  try {
    std::string line = msg;
    line.erase(line.find_last_not_of(" \t\n\r\f\v") + 1);
    line += '\n';
    // O_APPEND and a single write: lines from several threads never mix.
    int fd = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  } catch (...) {
  }
}

bool obroc_dziennik(const fs::path& sciezka, std::uintmax_t maks) {
  std::error_code ec;
  auto size = fs::file_size(sciezka, ec);
  if (ec || size <= maks) return false;
  fs::rename(sciezka, fs::path(sciezka) += ".1", ec);
  return !ec;
}

// Makes the product log both standard output and standard error; false (streams unchanged)
// when it cannot be opened.
bool detail::_przekieruj_do_dziennika() {
  try {
    fs::path p = log_path();
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    // With standard output closed, open() may hand out descriptor 1 itself.
    if (fd != STDOUT_FILENO) ::dup2(fd, STDOUT_FILENO);
    if (fd != STDERR_FILENO) ::dup2(fd, STDERR_FILENO);
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kalmero_core::desktop_shell
