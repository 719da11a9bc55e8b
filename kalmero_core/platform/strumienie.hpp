// The program's standard output and error streams as files: where they lead, and their
// redirect into the log. The writes themselves are `wypisz_calosc` (platform.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kalmero_core::platform {

// The descriptors of the standard output and error streams.
inline constexpr int STANDARDOWE_WYJSCIE = 1;
inline constexpr int STANDARDOWE_BLEDY = 2;

// True when the descriptor `fd` is open.
bool otwarty(int fd);

// Opens `sciezka` for appends (as Plik::do_dopisywania; made for the account alone when
// missing) and makes it both the standard output and the standard error stream; false, with
// the streams unchanged, when it cannot be opened.
bool przekieruj_strumienie(const std::filesystem::path& sciezka);

// The size of the file the descriptor `fd` writes into; absent when it cannot be examined.
std::optional<std::uintmax_t> rozmiar(int fd);

// The file the standard error stream writes into: its path; an empty path when the stream is
// no file (a terminal, a pipe); absent when the system cannot tell (Windows) or the stream
// cannot be examined.
std::optional<std::filesystem::path> plik_bledow();

}  // namespace kalmero_core::platform
