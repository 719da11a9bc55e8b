#include "kalmero_core/platform/plik.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <random>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "kalmero_core/tekst.hpp"

namespace kalmero_core::platform {

namespace fs = std::filesystem;

#ifdef _WIN32
namespace {
// The C runtime's open of a wide path. Its permission bits are read and write only.
int _otworz(const fs::path& sciezka, int flagi, unsigned tryb) {
  return ::_wopen(sciezka.c_str(), flagi | _O_BINARY | _O_NOINHERIT, static_cast<int>(tryb & (_S_IREAD | _S_IWRITE)));
}
}  // namespace

Plik Plik::do_dopisywania(const fs::path& sciezka, unsigned) {
  // Appends only (FILE_APPEND_DATA without FILE_WRITE_DATA): the system puts each write whole
  // at the end of the file, as O_APPEND does on POSIX systems.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  HANDLE h = CreateFileW(sciezka.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return Plik();
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return Plik(fd);
}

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
  return ::_write(fd_, dane, static_cast<unsigned>(std::min<std::size_t>(ile, 1u << 30)));
}

int Plik::zamknij() {
  if (fd_ < 0) return 0;
  return ::_close(std::exchange(fd_, -1));
}

bool kopiuj_czasy(const fs::path&, const fs::path&, std::error_code& ec) {
  ec.clear();
  return true;
}

fs::path folder_tymczasowy(const fs::path& baza, const std::string& przedrostek) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = baza / (przedrostek + std::to_string(rd()) + std::to_string(rd()));
    if (fs::create_directory(p)) return p;
  }
  throw fs::filesystem_error("no temporary folder", baza, std::make_error_code(std::errc::file_exists));
}
#else
Plik Plik::do_dopisywania(const fs::path& sciezka, unsigned tryb) {
  return Plik(::open(sciezka.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, tryb));
}

Plik Plik::do_zapisu(const fs::path& sciezka, unsigned tryb) {
  return Plik(::open(sciezka.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, tryb));
}

Plik Plik::nowy(const fs::path& sciezka, unsigned tryb) {
  return Plik(::open(sciezka.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, tryb));
}

Plik Plik::do_odczytu_i_zapisu(const fs::path& sciezka, unsigned tryb) {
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
  if (::stat(zrodlo.c_str(), &st) != 0) return true;
  const timespec czasy[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, cel.c_str(), czasy, 0) == 0) return true;
  ec.assign(errno, std::generic_category());
  return false;
}

fs::path folder_tymczasowy(const fs::path& baza, const std::string& przedrostek) {
  std::string wzor = tekst::utf8(baza / (przedrostek + "XXXXXX"));
  if (::mkdtemp(wzor.data())) return wzor;
  throw fs::filesystem_error("no temporary folder", baza, std::make_error_code(std::errc::file_exists));
}
#endif

}  // namespace kalmero_core::platform
