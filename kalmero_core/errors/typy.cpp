/*
 * Brings operating-system failures to one form, BladSystemu, which holds an errno number, an
 * optional Windows code and the path as UTF-8. Its constructors either take the numbers directly
 * or derive them from an error_code through _numery. jako_blad_systemu converts other exception
 * types, so code that gives advice has one type to examine.
 */
#include <cerrno>

#include "kalmero_core/errors.hpp"
#include "kalmero_core/platform/bledy.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::errors {

namespace {

struct Numery {
  int numer = 0;
  std::optional<int> kod_windows;
};

Numery _numery(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) return {ec.value(), std::nullopt};
  // A Windows code keeps the errno of the library's mapping beside it; elsewhere the system
  // category holds errno values.
  const auto kod_windows = platform::kod_windows(ec);
  if (ec.category() == std::system_category() && !kod_windows) return {ec.value(), std::nullopt};
  const auto cond = ec.default_error_condition();
  // A code without a generic counterpart gets 0, which no errno test matches.
  return {cond.category() == std::generic_category() ? cond.value() : 0, kod_windows};
}

}  // namespace

BladSystemu::BladSystemu(int numer, std::filesystem::path sciezka, std::optional<int> kod_windows)
    : std::system_error(numer, std::generic_category(), tekst::utf8(sciezka)),
      numer_(numer),
      kod_windows_(kod_windows),
      sciezka_(tekst::utf8(sciezka)) {}

BladSystemu::BladSystemu(const std::error_code& ec, std::filesystem::path sciezka)
    : std::system_error(ec, tekst::utf8(sciezka)), sciezka_(tekst::utf8(sciezka)) {
  const auto n = _numery(ec);
  numer_ = n.numer;
  kod_windows_ = n.kod_windows;
}

// Only the first path is kept, even when the failed operation, such as a rename, had two.
BladSystemu::BladSystemu(const std::filesystem::filesystem_error& e) : BladSystemu(e.code(), e.path1()) {}

void rzuc_jesli_blad(const std::error_code& ec, const std::filesystem::path& sciezka) {
  if (ec) throw BladSystemu(ec, sciezka);
}

// The order matters: filesystem_error derives from system_error, so testing the base first would
// lose the path.
std::optional<BladSystemu> jako_blad_systemu(const std::exception& e) {
  if (const auto* b = dynamic_cast<const BladSystemu*>(&e)) return *b;
  if (const auto* f = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return BladSystemu(*f);
  // A database failure the system caused (a full disk) is advised like a failed file write.
  if (const auto* z = dynamic_cast<const PrzyczynaBledu*>(&e)) {
    // Without a system cause the search goes on to the test below.
    if (auto b = z->przyczyna_systemowa()) return b;
  }
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
    const auto& cat = s->code().category();
    // Values of other categories are not operating-system codes and could pass for an errno by
    // chance, so they are left out.
    if (cat == std::generic_category() || cat == std::system_category()) return BladSystemu(s->code());
  }
  return std::nullopt;
}

}  // namespace kalmero_core::errors
