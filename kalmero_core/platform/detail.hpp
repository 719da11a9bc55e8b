// The system calls behind the seam, one implementation per system (system.cpp for POSIX,
// windows.cpp for Windows); the public functions add the tests' stand-ins in front of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kalmero_core::platform::detail {

bool spawn_detached(const std::vector<std::string>& argv);
std::optional<std::string> run_and_read(const std::vector<std::string>& argv);
#ifdef _WIN32
// The shell's default open action (ShellExecuteW "open"); false when it failed.
bool shell_open(const std::string& target);
int message_box(const std::string& text, const std::string& caption, unsigned style);
void end_message_box();
#endif

}  // namespace kalmero_core::platform::detail
