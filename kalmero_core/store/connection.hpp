// Data folders, the scoped SQLite connection and the JSON settings.
#pragma once

#include <filesystem>

namespace kalmero_core::store {

std::filesystem::path data_dir();
std::filesystem::path db_path();
// Prepares folders, database and network flag at start-up (database check first).
void init();

}  // namespace kalmero_core::store
