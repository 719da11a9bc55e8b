// Helpers shared by the shell's own files.
#pragma once

#include <exception>
#include <string>

namespace kalmero_core::desktop_shell::detail {

// "{type}: {message}" of a failure, the form the shell's log lines use.
std::string opis_bledu(const std::exception& e);
bool _przekieruj_do_dziennika();
// AppleScript string escape: each backslash doubled, then each double quote escaped.
std::string _applescript(const std::string& s);

}  // namespace kalmero_core::desktop_shell::detail
