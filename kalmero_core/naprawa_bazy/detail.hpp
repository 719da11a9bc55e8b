// Helpers shared by the files of the database check and repair.
#pragma once

#include <filesystem>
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

// Restores the database of `archiwum` to `db` when it passes the health test; true then.
// Any failure gives false and leaves no file at `db`.
bool przywroc(const std::filesystem::path& archiwum, const std::filesystem::path& db,
              const std::vector<std::string>& wymagane);

// Writes the notice file; failures are ignored.
void zapisz_informacje(const std::filesystem::path& db, const Informacja& info);

}  // namespace kalmero_core::naprawa_bazy::detail
