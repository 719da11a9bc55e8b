// The platform's hooks for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalmero_core/platform.hpp"

namespace kalmero_core::platform::testing {

// Chooses the system whose rules apply (absent: the real one) and whether the build counts
// as packaged (absent: as built).
void set_system(std::optional<System> s);
void set_packaged(std::optional<bool> p);
// Stand-ins for calls that cannot run on this machine (macOS commands, Windows message
// boxes); an empty function restores the real call.
void set_command_runner(std::function<std::optional<std::string>(const std::vector<std::string>&)> fn);
void set_message_box(std::function<int(const std::string&, const std::string&, unsigned)> fn);
// A disk that refuses: every sync of a path for which `fn` is true fails with EIO (a folder's
// sync is asked with the folder's path, a file's with the file's). An empty function restores
// the real calls.
void set_sync_failure(std::function<bool(const std::filesystem::path&)> fn);

}  // namespace kalmero_core::platform::testing
