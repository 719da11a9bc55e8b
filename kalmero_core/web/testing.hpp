// The guard's steps, public for the tests that check each on its own; App::handle runs them.
#pragma once

#include <optional>

#include "kalmero_core/web/guard.hpp"
#include "kalmero_core/web/http.hpp"

namespace kalmero_core::web {

// The guard in front of every route: throws ForeignRequest for a request that a foreign web
// page may have sent. App::handle calls it first.
void _sprawdz_pochodzenie(const Request& req);
// The guard's rule for another account of this computer: its launches may read the health
// answer (the product and account mark choose their own port) and nothing else; throws
// HttpException 403 with a Polish detail.
void _sprawdz_konto(const Request& req);

// The access-key check of the guard for a request from `req`'s peer: absent to go on, or the
// answer that sets the cookie and redirects; throws HttpException 401/429 for a refusal.
std::optional<Response> _sprawdz_klucz(const Request& req, const DostepZSieci& dostep, ProbyKlucza& proby);

}  // namespace kalmero_core::web
