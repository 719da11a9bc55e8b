/*
 * Defines the route registration as a no-op that ignores both arguments.
 */
#include "kalmero_core/naprawa_bazy.hpp"

namespace kalmero_core::naprawa_bazy {

void zarejestruj_trasy(web::App&, std::function<std::filesystem::path()>) {}

}  // namespace kalmero_core::naprawa_bazy
