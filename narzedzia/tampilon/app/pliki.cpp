#include "app.hpp"

namespace tampilon {

void dodaj_trasy_plikow(kalmero_core::web::App&) {}

}  // namespace tampilon
