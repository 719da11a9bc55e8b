// The desktop's own opener, for what the user asks to see outside the program.
#pragma once

#include <filesystem>

namespace kalmero_core::platform {

// Shows `folder` (a full path) in the system's file manager, through the opener that also opens
// addresses (`open_in_browser`: `open` on macOS, the shell's open action on Windows, `xdg-open`
// elsewhere); false when none could be started.
bool otworz_folder(const std::filesystem::path& folder);

}  // namespace kalmero_core::platform
