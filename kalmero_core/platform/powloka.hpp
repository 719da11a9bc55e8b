// The desktop's own opener, for what the user asks to see outside the program.
#pragma once

#include <filesystem>

namespace kalmero_core::platform {

// Shows a folder (a full path) in the system's file manager, or opens a file with its default
// program, without waiting, through the opener that also opens addresses (`open_in_browser`:
// `open` on macOS, the shell's open action on Windows, `xdg-open` elsewhere); false when none
// could be started.
bool otworz_w_systemie(const std::filesystem::path& sciezka);

}  // namespace kalmero_core::platform
