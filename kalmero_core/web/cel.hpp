// The request target as the server reads it, apart so that it can be checked on any input.
#pragma once

#include <cstdint>
#include <string>

#include "kalmero_core/web.hpp"

namespace kalmero_core::web {

// Fills `req.path` (percent-decoded, without the query) and `req.query` (decoded, "+" as a
// blank) from `req.target`; false for a target that is not a path.
bool _rozloz_cel(Request& req);

// The framing and addressing rules of HTTP/1.1 for a request read into `req` (version 10 or
// 11): one well-formed Host (required from 1.1 on); a target in absolute form becomes a path,
// its authority taking the place of Host; a Transfer-Encoding only when it ends in chunked,
// alone, without Content-Length and from 1.1 on, so that no body is ever taken for the next
// request. Returns the status the request is refused with (400, 501), or 0, and then fills
// `req.path` and `req.query` as `_rozloz_cel`.
int _sprawdz_ramy(Request& req, unsigned wersja);

inline constexpr std::uint32_t NAGLOWEK_MAKS = 32 * 1024;  // request line and headers
inline constexpr std::size_t CEL_MAKS = 8 * 1024;  // the longest request target
inline constexpr std::size_t POLA_MAKS = 100;      // the most header fields

// Fills `req` from a parsed request header (Beast's `header<true>`: method, target, and the
// fields it kept, after those a parser may have put into `req.headers` itself) and returns the
// status the server refuses it with before the application sees it (414, 431, 400, 501), or 0.
template <class Naglowek>
int _z_naglowka(const Naglowek& h, Request& req) {
  req.method.assign(h.method_string().data(), h.method_string().size());
  req.target.assign(h.target().data(), h.target().size());
  for (const auto& pole : h) req.headers.add(std::string(pole.name_string()), std::string(pole.value()));
  if (req.target.size() > CEL_MAKS) return 414;
  if (req.headers.items.size() > POLA_MAKS) return 431;
  return _sprawdz_ramy(req, h.version() == 10 ? 10 : 11);
}

}  // namespace kalmero_core::web
