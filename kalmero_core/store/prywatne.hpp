// Folders and files that belong to the account alone (0700 and 0600 on POSIX systems).
#pragma once

#include <filesystem>

namespace kalmero_core::store {

// Creates `dir` (its missing parents as usual) readable by the account alone; a folder that
// exists is left as it is. OS failures throw std::filesystem::filesystem_error.
void _folder_prywatny(const std::filesystem::path& dir);

// Creates `p` as an empty file readable by the account alone when nothing is there; true when
// it was created, false when an entry of that name exists. Other OS failures throw.
bool _plik_prywatny(const std::filesystem::path& p);

}  // namespace kalmero_core::store
