// Advisory locks on a whole file between processes (flock on POSIX systems, LockFileEx on
// Windows). The system drops the locks of a process that ends, however it ends, so a stale
// lock file never blocks anyone.
#pragma once

#include <filesystem>

#include "kalmero_core/platform/plik.hpp"

namespace kalmero_core::platform {

class BlokadaPliku {
 public:
  enum class Rodzaj { wspolna, wylaczna };

  // Opens the lock file `sciezka`, made with `tryb` when missing; no lock is taken yet.
  explicit BlokadaPliku(const std::filesystem::path& sciezka, unsigned tryb = 0600);

  // False when the lock file could not be opened (no lock can then be taken).
  bool otwarta() const { return plik_.otwarty(); }
  // Takes the lock, or turns the one held into `rodzaj`; waits for it unless `czekaj` is false.
  // 0 when held, else the errno of the failure: EWOULDBLOCK when another holds it and
  // `czekaj` is false, EINTR when a signal came first.
  int zajmij(Rodzaj rodzaj, bool czekaj);
  // Closes the lock file; the lock goes with it.
  void zwolnij() { plik_.zamknij(); }

 private:
  Plik plik_;
};

}  // namespace kalmero_core::platform
