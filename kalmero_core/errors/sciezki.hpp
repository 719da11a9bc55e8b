// Splitting a path given as UTF-8 text by the rules of the system in force
// (platform::system()): on Windows both "/" and "\" separate, elsewhere only "/".
#pragma once

#include <string>
#include <string_view>

namespace kalmero_core::errors::detail {

// What follows the last separator ("" when the text ends with one).
std::string ostatni_skladnik(std::string_view sciezka);
// The path without its last component, trailing separators dropped (a root stays itself);
// "" when the path has no folder part.
std::string folder(std::string_view sciezka);

}  // namespace kalmero_core::errors::detail
