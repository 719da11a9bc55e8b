// Failure types the user can understand, advice for operating-system failures, the HTTP
// error layer with the window-error route, and the download header.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "kalmero_core/web.hpp"

namespace kalmero_core::errors {

// The product log's path as the error layer shows it: absent, a text, or a function asked
// anew at each failure.
using SciezkaLogu = std::variant<std::monostate, std::string, std::function<std::string()>>;

void zarejestruj_obsluge_bledow(web::App& app, SciezkaLogu sciezka_logu = {}, int kod_uzytkownika = 422);

}  // namespace kalmero_core::errors
