// Helpers shared by the files of the database check and repair.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalmero_core/naprawa_bazy.hpp"

namespace kalmero_core::naprawa_bazy::detail {

// `p` with `suffix` appended to its last component ("x.sqlite" + "-wal").
inline std::filesystem::path z_przyrostkiem(const std::filesystem::path& p, std::string_view suffix) {
  return std::filesystem::path(p.native() + std::filesystem::path(suffix).native());
}

inline constexpr std::string_view TOWARZYSZE[] = {"-wal", "-shm", "-journal"};

// Backup archives in `folder`, newest first; empty when the folder is missing or unreadable.
std::vector<std::filesystem::path> archiwa(const std::filesystem::path& folder);

// Copies the database of `archiwum` to `cel` (for the account alone, flushed to the disk)
// when it passes the health test; true then. Any failure gives false and leaves no file at
// `cel`.
bool przywroc(const std::filesystem::path& archiwum, const std::filesystem::path& cel,
              const std::vector<std::string>& wymagane);

// The notice as one line of JSON: ", " between members, ": " after keys, non-ASCII as itself.
std::string tekst_informacji(const Informacja& info);
// The notice read back from that text; absent when it is not one.
std::optional<Informacja> z_tekstu(const std::string& tekst);

// Reports step `krok` to the test hook, if one is set.
void krok(std::string_view krok, const std::filesystem::path& sciezka);

}  // namespace kalmero_core::naprawa_bazy::detail
