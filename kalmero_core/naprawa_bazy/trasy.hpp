// The repair's notice as routes of the web layer.
#pragma once

#include <filesystem>
#include <functional>

#include "kalmero_core/naprawa_bazy.hpp"
#include "kalmero_core/web.hpp"

namespace kalmero_core::naprawa_bazy {

// Adds GET "/api/naprawa-bazy" and POST "/api/naprawa-bazy/przeczytane" at the front of
// `app`'s routes (GET first); `db_path_fn` is asked at every request.
void zarejestruj_trasy(web::App& app, std::function<std::filesystem::path()> db_path_fn);

}  // namespace kalmero_core::naprawa_bazy
