// Safe file names, reserved device names, unique result stamps and output paths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "kalmero_core/store/zegar.hpp"

namespace kalmero_core::store {

// A file name every supported system accepts, made from any text: letters and numbers of any
// script (Polish letters included) stay, runs of other characters become one "_", the ends
// are trimmed and the result is cut to `max_len` code points. An empty result gives
// `domyslna` as it is. Never fails; invalid UTF-8 bytes count as characters to replace.
std::string safe_name(std::string_view s, std::size_t max_len = 80, std::string_view domyslna = "plik");

// The longest file name, in bytes, that the usual file systems take.
inline constexpr std::size_t MAKS_BAJTOW_NAZWY = 255;

// `nazwa` (a safe name) cut to at most `maks_bajtow` bytes of UTF-8 at a character boundary,
// its extension kept (when the extension alone leaves room for a stem), the stem's ends
// trimmed as `safe_name` trims them. A name that fits comes back unchanged. An upload stored
// as "{id}_{name}" uses `MAKS_BAJTOW_NAZWY - id.size() - 1`.
std::string w_limicie_bajtow(std::string_view nazwa, std::size_t maks_bajtow);

// `nazwa` with "_" added to its stem when the stem is a device name Windows reserves
// (CON, PRN, AUX, NUL, COM1–COM9, LPT1–LPT9, and COM and LPT with a superscript ¹, ² or ³,
// in any case); otherwise `nazwa` unchanged.
std::string bez_zastrzezonych(std::string_view nazwa);

// A time stamp "%Y%m%d-%H%M%S" (local time), with "-2", "-3" ... added when the output
// folder already holds prefix + stamp + ext. The name is reserved by creating it as an empty
// file, so two callers never get the same stamp; the caller then writes (overwrites) it.
// Fails before the product is configured.
std::string unique_stamp(std::string_view prefix = "", std::string_view ext = ".pdf");

// The last component of `name` (both kinds of slash separate); "_" instead of an empty
// component, "." or "..".
std::string sama_nazwa(std::string_view name);

// The output folder joined with `sama_nazwa(name)`: always an entry directly inside it.
std::filesystem::path output_path(std::string_view name);

}  // namespace kalmero_core::store
