/*
 * Examines descriptors and points standard output and error at one log file. The redirect opens
 * the file first, so a failure leaves both streams alone, then copies its descriptor over them.
 */
#include "kalmero_core/platform/strumienie.hpp"

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "kalmero_core/platform/plik.hpp"

namespace kalmero_core::platform {

namespace fs = std::filesystem;

#ifdef _WIN32
bool otwarty(int fd) { return _get_osfhandle(fd) != -1; }
#else
bool otwarty(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
#endif

bool przekieruj_strumienie(const fs::path& sciezka) {
  Plik plik = Plik::do_dopisywania(sciezka, 0600);
  if (!plik.otwarty()) return false;
  // With standard output closed, the open may hand out descriptor 1 itself.
  for (int strumien : {STANDARDOWE_WYJSCIE, STANDARDOWE_BLEDY}) {
    if (plik.fd() != strumien) ::dup2(plik.fd(), strumien);
  }
  // If the open returned 1, the loop copied it to 2 alone; without giving it up here, the
  // destructor would close standard output again.
  if (plik.fd() == STANDARDOWE_WYJSCIE || plik.fd() == STANDARDOWE_BLEDY) plik.oddaj();  // a stream now: kept open
  return true;
}

std::optional<std::uintmax_t> rozmiar(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

std::optional<fs::path> plik_bledow() {
#ifdef _WIN32
  return std::nullopt;
#else
  struct stat bledy {};
  if (::fstat(STANDARDOWE_BLEDY, &bledy) != 0) return std::nullopt;
  if (!S_ISREG(bledy.st_mode)) return fs::path();
  std::error_code ec;
  // The link names the file behind descriptor 2; without /proc the answer is absent.
  fs::path cel = fs::read_symlink("/proc/self/fd/2", ec);
  if (ec) return std::nullopt;
  return cel;
#endif
}

}  // namespace kalmero_core::platform
