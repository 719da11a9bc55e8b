#include "kalmero_core/web.hpp"

namespace kalmero_core::web {

void _sprawdz_pochodzenie(const Request&) {}

}  // namespace kalmero_core::web
