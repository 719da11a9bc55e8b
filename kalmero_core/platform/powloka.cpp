#include "kalmero_core/platform/powloka.hpp"

#include "kalmero_core/platform.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::platform {

bool otworz_folder(const std::filesystem::path& folder) { return open_in_browser(tekst::utf8(folder)); }

}  // namespace kalmero_core::platform
