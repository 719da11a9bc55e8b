// Database check at start-up, repair from the newest healthy backup, and the notice routes.
#pragma once

#include <filesystem>
#include <functional>

#include "kalmero_core/web.hpp"

namespace kalmero_core::naprawa_bazy {

// Adds GET "/api/naprawa-bazy" and POST "/api/naprawa-bazy/przeczytane" at the front of
// `app`'s routes; `db_path_fn` is asked at every request.
void zarejestruj_trasy(web::App& app, std::function<std::filesystem::path()> db_path_fn);

}  // namespace kalmero_core::naprawa_bazy
