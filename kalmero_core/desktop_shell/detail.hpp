// Helpers shared by the shell's own files.
#pragma once

#include <exception>
#include <string>

#include "kalmero_core/platform/blokada.hpp"

namespace kalmero_core::desktop_shell::detail {

// "{type}: {message}" of a failure, the form the shell's log lines use.
std::string opis_bledu(const std::exception& e);
// Makes the product log both standard streams; with `obracaj` the program's own writers rotate
// it from then on. False (streams unchanged) when the log cannot be opened.
bool _przekieruj_do_dziennika(bool obracaj = true);
// The launch that will own the instance (it holds the start lock and found none running):
// rotates a log already past the limit and has the program's writers rotate it from then on.
// A second launch never calls it, so it never turns a running instance's log into ".1".
void _obracaj_dziennik();
// The start lock: an advisory lock on "uruchamianie.blokada" in the support folder, held from
// the port choice until the server answers, so that of several launches started together one
// loads the application and the others find it. The system drops the lock of a process that
// dies, so a stale lock never blocks a launch. A file that cannot be opened leaves the launch
// unlocked.
class BlokadaStartu {
 public:
  BlokadaStartu();
  ~BlokadaStartu() { zwolnij(); }
  BlokadaStartu(const BlokadaStartu&) = delete;
  BlokadaStartu& operator=(const BlokadaStartu&) = delete;
  // Waits for the lock; false when the program was asked to end meanwhile.
  bool zajmij();
  void zwolnij();

 private:
  platform::BlokadaPliku plik_;
};

// The instance lock: an advisory lock on "instancja.blokada" in the data folder, taken before
// the application loads and held until the process ends, so that one server at a time works on
// a data folder, whichever account or support folder it was started from. A file that cannot
// be opened leaves the launch unlocked.
class BlokadaDanych {
 public:
  BlokadaDanych();
  BlokadaDanych(const BlokadaDanych&) = delete;
  BlokadaDanych& operator=(const BlokadaDanych&) = delete;
  // False when another process holds it.
  bool zajmij();

 private:
  platform::BlokadaPliku plik_;
};

// The host the server listens on, chosen at the start: `podany` (the product's HOST variable,
// resolved) when not empty, else by the network flag; `host_wedlug_ustawien` keeps the choice.
std::string _ustal_host(const std::string& podany);

// AppleScript string escape: each backslash doubled, then each double quote escaped.
std::string _applescript(const std::string& s);

}  // namespace kalmero_core::desktop_shell::detail
