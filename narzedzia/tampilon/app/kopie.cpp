#include "app.hpp"

namespace tampilon {

void uruchom_kopie_zapasowe() {}

}  // namespace tampilon
