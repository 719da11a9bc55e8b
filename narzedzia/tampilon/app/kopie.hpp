// Automatic backups of the database: ZIP archives "tampilon-{stamp}.zip" in the store's
// backups folder, each holding one consistent copy "tampilon.sqlite".
#pragma once

#include <filesystem>
#include <vector>

namespace tampilon {

// How many of the program's own archives are kept; older ones are removed.
inline constexpr int KOPIE_ZACHOWANE = 10;

// Makes one backup now (for the account alone) and returns its path; removes archives beyond
// KOPIE_ZACHOWANE, but never the newest one holding data for archives of an empty database.
// Failures (database, disk) reach the caller; a half-written archive is never left.
std::filesystem::path zrob_kopie_zapasowa();

// The program's own archives in the backups folder, newest first.
std::vector<std::filesystem::path> lista_kopii();

}  // namespace tampilon
