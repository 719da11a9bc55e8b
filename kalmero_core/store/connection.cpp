#include "kalmero_core/store/connection.hpp"

#include "kalmero_core/product.hpp"

namespace kalmero_core::store {

std::filesystem::path data_dir() { return product::current().data_dir(); }
std::filesystem::path upload_dir() { return data_dir() / "uploads"; }
std::filesystem::path output_dir() { return data_dir() / "output"; }
std::filesystem::path backup_dir() { return data_dir() / "backups"; }
std::filesystem::path branding_dir() { return data_dir() / "branding"; }
std::filesystem::path db_path() { return data_dir() / product::current().db_name; }
void init() { std::filesystem::create_directories(data_dir()); }

}  // namespace kalmero_core::store
