// The request target as the server reads it, apart so that it can be checked on any input.
#pragma once

#include "kalmero_core/web.hpp"

namespace kalmero_core::web {

// Fills `req.path` (percent-decoded, without the query) and `req.query` (decoded, "+" as a
// blank) from `req.target`; false for a target that is not a path.
bool _rozloz_cel(Request& req);

}  // namespace kalmero_core::web
