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

// Removes what restores of earlier versions cut off left in the system's temporary folder
// ("kalmero-naprawa-*": this account's, untouched for an hour).
void usun_stare_resztki();

// Backup archives in `folder`, newest first; empty when the folder is missing or unreadable.
std::vector<std::filesystem::path> archiwa(const std::filesystem::path& folder);

// The private work folder of a restore, beside its result `cel` (so on the same disk, and the
// result is put in place by a rename): ".naprawa-robocza" in its folder, a short name, so that
// a database whose name is near the system's limits still has its work folder.
inline std::filesystem::path folder_roboczy(const std::filesystem::path& cel) {
  return cel.parent_path() / ".naprawa-robocza";
}

enum class Przywrocenie { przywrocona, pusta, nie };

// Puts the database of `archiwum` at `cel` (for the account alone, flushed to the disk) when it
// passes the health test: `przywrocona`. A healthy database without a single row gives `pusta`
// and no file unless `pusta_tez`. An archive that cannot serve (unreadable, damaged, without a
// database member, unhealthy) gives `nie`. A disk that refuses the restore now (full, not
// writable) throws std::filesystem::filesystem_error with ENOSPC or EACCES and the path `cel`:
// the archive may be good. Nothing is left at `cel` nor in the work folder unless restored.
Przywrocenie przywroc(const std::filesystem::path& archiwum, const std::filesystem::path& cel,
                      const std::vector<std::string>& wymagane, bool pusta_tez);

// True when some table of the database at `sciezka` (opened read-only) holds a row; false also
// when it cannot be read.
bool ma_wiersze(const std::filesystem::path& sciezka);

// The notice as one line of JSON: ", " between members, ": " after keys, non-ASCII as itself.
std::string tekst_informacji(const Informacja& info);
// The notice read back from that text; absent when it is not one.
std::optional<Informacja> z_tekstu(const std::string& tekst);

// Reports step `krok` to the test hook, if one is set.
void krok(std::string_view krok, const std::filesystem::path& sciezka);

}  // namespace kalmero_core::naprawa_bazy::detail
