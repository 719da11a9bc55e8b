// Tampilon's hosted application "app.main": the pieces its factory puts together.
#pragma once

#include <memory>

#include "kalmero_core/web.hpp"

namespace tampilon {

inline constexpr const char* VERSION = "1.1.0";

// Builds the application: product, store, error layer, repair routes, its own routes,
// automatic backups, and the interface files at "/".
std::shared_ptr<kalmero_core::web::App> zbuduj_aplikacje();

// Settings form routes (ustawienia.cpp).
void dodaj_trasy_ustawien(kalmero_core::web::App& app);
// Automatic backups of the database (kopie.cpp): one at start-up when the newest is older
// than a day, then daily while the program runs.
void uruchom_kopie_zapasowe();
// Removes the work files of a backup that was cut off (kopie.cpp); called at start-up.
void usun_resztki_kopii();
// How many days the daily clean-up keeps uploads and results: the setting
// `dni_przechowywania` when it is a whole number of days within range, else the default.
int dni_przechowywania();
// One pass of the daily clean-up (pliki.cpp).
void sprzataj_teraz();
// Uploads, results and their downloads (pliki.cpp); also starts the daily clean-up.
void dodaj_trasy_plikow(kalmero_core::web::App& app);

}  // namespace tampilon
