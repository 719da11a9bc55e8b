// Our small web framework over Boost.Beast: an application object with an ordered route list
// (first match wins), routes by method and path with declared body fields and query
// parameters, JSON answers, HTTP exceptions, failure handlers chosen by the most specific
// failure type, interface files mounted as a catch-all, uploads streamed to disk, one access
// line per request, and the proxy-free local client. One header per audience: the HTTP types
// (web/http.hpp), the application's (web/app.hpp), network access (web/guard.hpp), the
// server's (web/server.hpp) and the client's (web/client.hpp); the tests' hooks are in
// web/testing.hpp.
#pragma once

#include "kalmero_core/json.hpp"
#include "kalmero_core/web/app.hpp"
#include "kalmero_core/web/client.hpp"
#include "kalmero_core/web/guard.hpp"
#include "kalmero_core/web/http.hpp"
#include "kalmero_core/web/server.hpp"
