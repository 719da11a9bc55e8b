// The download header: ASCII fallback and UTF-8 name for any file name.
#include <gtest/gtest.h>

#include "kalmero_core/errors.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"

namespace errors = kalmero_core::errors;
namespace platform = kalmero_core::platform;

namespace {

TEST(NaglowekPobierania, CarriesAnyName) {
  // Set by hand so that the table gives the same results on every machine.
  platform::testing::set_system(platform::System::other);  // a backslash is part of a name here
  struct Przypadek {
    std::optional<std::string> nazwa;
    bool zalacznik;
    std::string wartosc;
  };
  // Each row gives a name, whether it is an attachment, and the whole header. In the ASCII name
  // spaces and quotes become "_", accents are stripped, and characters with no ASCII form are
  // dropped: "Łódź" gives "odz", and the dash between two spaces leaves "__". If nothing usable
  // remains it is "plik", while the UTF-8 name keeps the original, as for "łł" or a single space.
  // Only the part after the last slash counts, so "wyniki/" is the same as no name.
  const Przypadek przypadki[] = {
      {"Ulotka Łódź — spad.pdf", true,
       "attachment; filename=\"Ulotka_odz__spad.pdf\"; "
       "filename*=UTF-8''Ulotka%20%C5%81%C3%B3d%C5%BA%20%E2%80%94%20spad.pdf"},
      {"Ulotka Łódź — spad.pdf", false,
       "inline; filename=\"Ulotka_odz__spad.pdf\"; filename*=UTF-8''Ulotka%20%C5%81%C3%B3d%C5%BA%20%E2%80%94%20spad.pdf"},
      {"", true, "attachment; filename=\"plik\"; filename*=UTF-8''plik"},
      {std::nullopt, true, "attachment; filename=\"plik\"; filename*=UTF-8''plik"},
      {"łł", true, "attachment; filename=\"plik\"; filename*=UTF-8''%C5%82%C5%82"},
      {" ", true, "attachment; filename=\"plik\"; filename*=UTF-8''%20"},
      {"raport/roczny 2025.pdf", true, "attachment; filename=\"roczny_2025.pdf\"; filename*=UTF-8''roczny%202025.pdf"},
      {"a\"b\\c.pdf", true, "attachment; filename=\"a_b_c.pdf\"; filename*=UTF-8''a%22b%5Cc.pdf"},
      {"„Cennik”.pdf", true, "attachment; filename=\"Cennik.pdf\"; filename*=UTF-8''%E2%80%9ECennik%E2%80%9D.pdf"},
      {"½.pdf", true, "attachment; filename=\"12.pdf\"; filename*=UTF-8''%C2%BD.pdf"},
      {"wyniki/", true, "attachment; filename=\"plik\"; filename*=UTF-8''plik"},
      // Full-width letters decompose to ASCII, the full-width solidus to "/": no slash in the name.
      {"ａ／ｂ.pdf", true, "attachment; filename=\"a_b.pdf\"; filename*=UTF-8''%EF%BD%81%EF%BC%8F%EF%BD%82.pdf"},
  };
  for (const auto& p : przypadki) {
    const auto h = errors::naglowek_pobierania(p.nazwa, p.zalacznik);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h.at("Content-Disposition"), p.wartosc) << p.nazwa.value_or("(brak)");
  }
  platform::testing::set_system(std::nullopt);
}

// The same text is a path on Windows, where only "a b.pdf" remains, and a plain file name on
// macOS. There the backslashes stay in the UTF-8 name as %5C and become "_" in the ASCII one.
TEST(NaglowekPobierania, BackslashSeparatesOnlyOnWindows) {
  platform::testing::set_system(platform::System::windows);
  const auto windows = errors::naglowek_pobierania("C:\\wyniki\\a b.pdf").at("Content-Disposition");
  platform::testing::set_system(platform::System::macos);
  const auto macos = errors::naglowek_pobierania("C:\\wyniki\\a b.pdf").at("Content-Disposition");
  // The real system is restored before the checks, so the override does not reach other tests.
  platform::testing::set_system(std::nullopt);
  EXPECT_EQ(windows, "attachment; filename=\"a_b.pdf\"; filename*=UTF-8''a%20b.pdf");
  EXPECT_EQ(macos, "attachment; filename=\"C:_wyniki_a_b.pdf\"; filename*=UTF-8''C%3A%5Cwyniki%5Ca%20b.pdf");
}

}  // namespace
