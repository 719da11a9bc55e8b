// The system calls behind the seam, one implementation per system (system.cpp for POSIX,
// windows.cpp for Windows); the public functions add the tests' stand-ins in front of them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalmero_core::platform::detail {

bool spawn_detached(const std::vector<std::string>& argv);
std::optional<std::string> run_and_read(const std::vector<std::string>& argv);
// The sync of a file or folder by its path, and a rename over `to` that is on the disk when it
// returns as far as the system can promise (the folder is synced by the caller).
bool utrwal(const std::filesystem::path& p, std::error_code& ec);
bool przemianuj(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
#ifdef _WIN32
// The shell's default open action (ShellExecuteW "open"); false when it failed.
bool shell_open(const std::string& target);
int message_box(const std::string& text, const std::string& caption, unsigned style);
void end_message_box();
#endif

}  // namespace kalmero_core::platform::detail
