// Inside the HTTP error layer: error marks, the report window of the window-error route, and
// the registration with a clock of the caller's choosing (tests move time on by hand).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kalmero_core/errors/http.hpp"

namespace kalmero_core::errors::detail {

// Seconds on a monotonic clock.
using Zegar = std::function<double()>;
double zegar_monotoniczny();

// Eight lowercase hexadecimal digits from 32 fresh random bits.
std::string znak_bledu();

// At most MAKS records of one kind (window reports; records of requests from outside) are
// written per OKNO_S seconds; the rest are only answered.
class OknoRaportow {
 public:
  static constexpr double OKNO_S = 60;
  static constexpr int MAKS = 20;
  // Counts one record arriving at `teraz`: absent when it is left out, otherwise how many were
  // left out since the last one written. The test, the reset and the count are one step under
  // a lock: the server serves on several threads.
  std::optional<long long> przyjmij(double teraz);

 private:
  std::mutex mutex_;
  double start_ = 0;
  long long licznik_ = 0;
  long long pominiete_ = 0;
};

void zarejestruj_obsluge_bledow(web::App& app, SciezkaLogu sciezka_logu, int kod_uzytkownika, Zegar zegar);

}  // namespace kalmero_core::errors::detail
