// The idle connection the store holds after init: operations still open and close their own,
// but closing them no longer folds the log into the database and deletes it.
#include <gtest/gtest.h>

#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;

TEST(StoreSpoczynek, TheLogOutlivesEachOperation) {
  kalmero_test::IsolatedProfile profile;
  kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
  store::init();
  store::set_setting("klucz", "wartość");
  const fs::path wal = fs::path(store::db_path().string() + "-wal");
  // Without a connection left open, the close of set_setting's own would have removed it.
  EXPECT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);
  EXPECT_EQ(store::get_setting("klucz"), "wartość");
}

}  // namespace
