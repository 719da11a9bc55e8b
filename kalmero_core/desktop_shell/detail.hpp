// Helpers shared by the shell's own files.
#pragma once

#include <exception>
#include <string>

namespace kalmero_core::desktop_shell::detail {

// "{type}: {message}" of a failure, the form the shell's log lines use.
std::string opis_bledu(const std::exception& e);
bool _przekieruj_do_dziennika();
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
  int fd_;
};

// AppleScript string escape: each backslash doubled, then each double quote escaped.
std::string _applescript(const std::string& s);

}  // namespace kalmero_core::desktop_shell::detail
