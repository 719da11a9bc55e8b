/*
 * Cuts a path's text at its last separator, giving the name after it or the folder before it.
 */
#include "kalmero_core/errors/sciezki.hpp"

#include "kalmero_core/platform.hpp"

namespace kalmero_core::errors::detail {

namespace {

std::string_view _separatory() {
  return platform::system() == platform::System::windows ? std::string_view("/\\") : std::string_view("/");
}

}  // namespace

std::string ostatni_skladnik(std::string_view sciezka) {
  const auto i = sciezka.find_last_of(_separatory());
  return std::string(i == std::string_view::npos ? sciezka : sciezka.substr(i + 1));
}

std::string folder(std::string_view sciezka) {
  const auto sep = _separatory();
  std::string_view naped;
  // A Windows drive ("C:") belongs to the folder part even without a separator after it.
  if (platform::system() == platform::System::windows && sciezka.size() >= 2 && sciezka[1] == ':') {
    naped = sciezka.substr(0, 2);
    // The drive is set aside so that only the rest is searched: "C:x" gives "C:", and a bare "x"
    // gives "".
    sciezka.remove_prefix(2);
  }
  const auto i = sciezka.find_last_of(sep);
  if (i == std::string_view::npos) return std::string(naped);
  std::string_view glowa = sciezka.substr(0, i + 1);
  const auto koniec = glowa.find_last_not_of(sep);
  // "/a//b" is first cut to "/a//" and then to "/a". For "/b" the head is only separators, so it
  // is kept whole and the root survives.
  if (koniec != std::string_view::npos) glowa = glowa.substr(0, koniec + 1);
  return std::string(naped) + std::string(glowa);
}

}  // namespace kalmero_core::errors::detail
