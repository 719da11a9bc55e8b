// The error layer's logger: records of level warning and above go to standard error as their
// bare text, one whole record per write, so records of concurrent requests never interleave.
#pragma once

#include <string>
#include <string_view>

namespace kalmero_core::errors::detail {

enum class Poziom { debug, info, warning, error };

class Dziennik {
 public:
  explicit Dziennik(std::string nazwa) : nazwa_(std::move(nazwa)) {}
  const std::string& nazwa() const { return nazwa_; }
  // Writes `tekst` and a line end as one record when `poziom` is warning or above; never throws.
  void zapisz(Poziom poziom, std::string_view tekst) const;

 private:
  std::string nazwa_;
};

// The logger of that name: the same object at every call.
const Dziennik& dziennik(const std::string& nazwa);

}  // namespace kalmero_core::errors::detail
