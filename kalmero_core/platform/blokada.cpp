/*
 * Locks a whole file through the descriptor its Plik member keeps open, and reports each system's
 * refusal as an errno value.
 */
#include "kalmero_core/platform/blokada.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#endif

#include <cerrno>

namespace kalmero_core::platform {

BlokadaPliku::BlokadaPliku(const std::filesystem::path& sciezka, unsigned tryb)
    : plik_(Plik::do_odczytu_i_zapisu(sciezka, tryb)) {}

int BlokadaPliku::zajmij(Rodzaj rodzaj, bool czekaj) {
#ifdef _WIN32
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(plik_.fd()));
  if (h == INVALID_HANDLE_VALUE) return EBADF;
  // A lock held by this handle is given up first, as flock converts it.
  OVERLAPPED od{};
  // The range matches the one locked below; the result is ignored, since there may be no lock to
  // give up.
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &od);
  DWORD flagi = 0;
  if (rodzaj == Rodzaj::wylaczna) flagi |= LOCKFILE_EXCLUSIVE_LOCK;
  if (!czekaj) flagi |= LOCKFILE_FAIL_IMMEDIATELY;
  od = OVERLAPPED{};
  if (LockFileEx(h, flagi, 0, MAXDWORD, MAXDWORD, &od)) return 0;
  // Only a lock held elsewhere becomes EWOULDBLOCK; a caller sees every other failure as EIO.
  return GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EIO;
#else
  const int operacja = (rodzaj == Rodzaj::wylaczna ? LOCK_EX : LOCK_SH) | (czekaj ? 0 : LOCK_NB);
  return ::flock(plik_.fd(), operacja) == 0 ? 0 : errno;
#endif
}

}  // namespace kalmero_core::platform
