/*
 * Turns the path into UTF-8 text and returns the answer of `open_in_browser` for it.
 */
#include "kalmero_core/platform/powloka.hpp"

#include "kalmero_core/platform.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::platform {

bool otworz_w_systemie(const std::filesystem::path& sciezka) { return open_in_browser(tekst::utf8(sciezka)); }

}  // namespace kalmero_core::platform
