#include "app.hpp"

namespace tampilon {

void dodaj_trasy_ustawien(kalmero_core::web::App&) {}

}  // namespace tampilon
