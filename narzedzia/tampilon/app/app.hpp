// Tampilon's hosted application "app.main": the pieces its factory puts together.
#pragma once

#include <memory>

#include "kalmero_core/web.hpp"

namespace tampilon {

// The tool's version, given by the build (one source for the program and its package).
inline constexpr const char* VERSION = TAMPILON_VERSION;

// Builds the application: product, store, error layer, repair routes, its own routes,
// automatic backups, and the interface files at "/".
std::shared_ptr<kalmero_core::web::App> zbuduj_aplikacje();

// Settings form routes (ustawienia.cpp).
void dodaj_trasy_ustawien(kalmero_core::web::App& app);
// Automatic backups of the database (kopie.cpp): one at start-up when the newest is older
// than a day, then daily while the program runs.
void uruchom_kopie_zapasowe();
// Uploads, results and their downloads (pliki.cpp); also starts the daily clean-up.
void dodaj_trasy_plikow(kalmero_core::web::App& app);

}  // namespace tampilon
