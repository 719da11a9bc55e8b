#include "kalmero_core/errors.hpp"

namespace kalmero_core::errors {

void zarejestruj_obsluge_bledow(web::App&, SciezkaLogu, int) {}

}  // namespace kalmero_core::errors
