// Data folders, the scoped SQLite connection and the JSON settings.
#pragma once

#include <filesystem>

namespace kalmero_core::store {

// Paths, computed from the current product at every call; none creates anything.
std::filesystem::path data_dir();
std::filesystem::path upload_dir();
std::filesystem::path output_dir();
std::filesystem::path backup_dir();
std::filesystem::path branding_dir();
std::filesystem::path db_path();

// Prepares folders, database and network flag at start-up (database check first).
void init();

}  // namespace kalmero_core::store
