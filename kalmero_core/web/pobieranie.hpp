// What a file answer sends: the whole file, one byte range of it, "not modified" or "range not
// satisfiable", decided from the file's size and time and the request's Range and conditional
// headers (If-None-Match, If-Modified-Since, If-Range). Validators: a strong ETag made of size
// and modification time, and Last-Modified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kalmero_core/platform/plik.hpp"
#include "kalmero_core/web.hpp"

namespace kalmero_core::web::detail {

struct PlanPliku {
  int status = 200;         // 200, 206, 304 or 416
  std::uint64_t od = 0;     // the first byte sent
  std::uint64_t ile = 0;    // how many bytes are sent
  Headers naglowki;         // ETag, Last-Modified, Accept-Ranges; Content-Range for 206 and 416
};

// `sekundy` and `nanosekundy`: the file's modification time since the epoch.
PlanPliku plan_pliku(const Request& req, std::uint64_t rozmiar, std::int64_t sekundy, std::int64_t nanosekundy);

// The refusal of a range that lies outside a file of `rozmiar` bytes (plan status 416).
HttpException poza_plikiem(const PlanPliku& plan, std::uint64_t rozmiar);

// Size and modification time of a file (platform/plik.hpp).
using platform::StanPliku;
using platform::stan_pliku;

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the epoch.
std::string data_http(std::int64_t sekundy);
// Seconds since the epoch of an HTTP date in any of its three forms; absent for anything else.
std::optional<std::int64_t> czytaj_date_http(std::string_view tekst);

}  // namespace kalmero_core::web::detail
