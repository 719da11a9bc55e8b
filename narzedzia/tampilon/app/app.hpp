// Tampilon's hosted application "app.main": the pieces its factory puts together.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kalmero_core/web.hpp"

namespace tampilon {

// The tool's version, given by the build (one source for the program and its package).
inline constexpr const char* VERSION = TAMPILON_VERSION;

// The settings form's retention of unused uploads and results, in whole days: default and range.
inline constexpr int DNI_PRZECHOWYWANIA = 30;
inline constexpr int DNI_PRZECHOWYWANIA_OD = 1;
inline constexpr int DNI_PRZECHOWYWANIA_DO = 3650;

// Builds the application: product, store, error layer, repair routes, its own routes,
// automatic backups, and the interface files at "/".
std::shared_ptr<kalmero_core::web::App> zbuduj_aplikacje();

// Settings form routes (ustawienia.cpp).
void dodaj_trasy_ustawien(kalmero_core::web::App& app);
// Automatic backups of the database (kopie.cpp): one at start-up when the newest is older
// than a day, then daily while the program runs.
void uruchom_kopie_zapasowe();
// The backups screen: list, a backup now, downloads (kopie_trasy.cpp).
void dodaj_trasy_kopii(kalmero_core::web::App& app);
// What the About box shows: name, version, data folder, log, contact (informacje.cpp).
void dodaj_trase_informacji(kalmero_core::web::App& app);
// Restoring a backup by hand, undoable (przywracanie.cpp).
void dodaj_trase_przywracania(kalmero_core::web::App& app);
// The support report: a ZIP for support, without the access key (raport.cpp).
void dodaj_trase_raportu(kalmero_core::web::App& app);
// Removes the work files of a backup that was cut off (kopie.cpp); called at start-up.
void usun_resztki_kopii();
// How many days the daily clean-up keeps uploads and results: the setting
// `dni_przechowywania` when it is a whole number of days within range, else the default.
int dni_przechowywania();
// One pass of the daily clean-up (pliki.cpp).
void sprzataj_teraz();
// Uploads, results and their downloads (pliki.cpp); also starts the daily clean-up.
void dodaj_trasy_plikow(kalmero_core::web::App& app);

// A file's modification time as local ISO 8601 to the second, as the lists show it.
std::string czas_pliku(const std::filesystem::file_time_type& t);

}  // namespace tampilon
