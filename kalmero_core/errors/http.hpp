// The HTTP error layer: every failure a Polish answer, unforeseen ones with an error mark that
// leads to their record in the log, and the window-error route.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "kalmero_core/errors.hpp"
#include "kalmero_core/web.hpp"

namespace kalmero_core::errors {

// The product log's path as the error layer shows it: absent, a text, or a function asked
// anew at each failure.
using SciezkaLogu = std::variant<std::monostate, std::string, std::function<std::string()>>;

// Appends POST "/api/blad-okna" to `app` and registers the handlers that turn every failure
// into a Polish answer; unforeseen ones get an error mark heading their record in the log
// "kalmero.bledy" (standard error); requests refused by the web guard get a marked 403.
// `kod_uzytkownika` is the status of a UserError's answer.
void zarejestruj_obsluge_bledow(web::App& app, SciezkaLogu sciezka_logu = {}, int kod_uzytkownika = 422);

}  // namespace kalmero_core::errors
