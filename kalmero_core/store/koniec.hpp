// The end of the store's use in this process.
#pragma once

namespace kalmero_core::store {

// Closes the idle connection that init() left open, folding the log into the database as the
// end of the process would. Operations still work after it, only slower; the next init()
// opens a new one.
void zamknij_baze();

}  // namespace kalmero_core::store
