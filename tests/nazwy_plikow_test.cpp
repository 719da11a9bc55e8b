// Safe file names, reserved device names, result stamps and confined output paths.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store/testing.hpp"
#include "kalmero_core/store.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
using kalmero_test::IsolatedProfile;

struct Przypadek {
  std::string wejscie;
  std::string wynik;
};

// First in the file: no test before it has configured the product.
TEST(ZapytanieBezProduktu, UniqueStampIOutputPathZawodza) {
  if (kalmero_core::product::configured()) GTEST_SKIP() << "product already configured in this process";
  EXPECT_THROW(store::unique_stamp(), std::runtime_error);
  EXPECT_THROW(store::output_path("a.pdf"), std::runtime_error);
}

TEST(SafeName, KazdyPrzykladZTabeli) {
  const std::string x79(79, 'x');
  const std::vector<Przypadek> przypadki = {
      {"Zamówienie: 12/2024 – klient „ABC”.pdf", "Zamówienie 12_2024 – klient ABC_.pdf"},
      {"a _ b", "a b"},
      {"a_ _b", "a _b"},
      {"a__b", "a_b"},
      {"a/../b", "a_.._b"},
      {"...hidden", "hidden"},
      {"name.", "name"},
      {"report (final).PDF", "report (final).PDF"},
      {"a\u2014b", "a_b"},
      {"a-b\u2013c", "a-b\u2013c"},
      {"o\u0301b", "o_b"},
      {"a\tb", "a_b"},
      {"a\u00A0b", "a_b"},
      {"請求書 第3版", "請求書 第3版"},
      {"", "plik"},
      {"  . . ", "plik"},
      {"con.pdf", "con_.pdf"},
      {"CON", "CON_"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {x79 + "_yz", x79 + "_"},
      {x79 + " .yz", x79},
      // Beyond the table: symbols outside the Basic Multilingual Plane, invalid UTF-8 bytes.
      {"a\U0001F600b", "a_b"},
      {"a\xff\xfe" "b", "a_b"},
      {"Łódź ąćęłńóśźż ĄĆĘŁŃÓŚŹŻ", "Łódź ąćęłńóśźż ĄĆĘŁŃÓŚŹŻ"},
  };
  for (const auto& p : przypadki) EXPECT_EQ(store::safe_name(p.wejscie), p.wynik) << p.wejscie;
}

TEST(SafeName, ZastrzezonaPoPrzycieciuIDomyslnaBezZmian) {
  EXPECT_EQ(store::safe_name("CON", 3), "CON_");
  EXPECT_EQ(store::safe_name("", 80, "CON"), "CON_");
  // The default is neither cleaned nor cut.
  EXPECT_EQ(store::safe_name("///", 2, "a/b c"), "a/b c");
  EXPECT_EQ(store::safe_name("Łódź", 2), "Łó");
}

TEST(BezZastrzezonych, Przyklady) {
  const std::vector<Przypadek> przypadki = {
      {"Aux.tar.gz", "Aux_.tar.gz"}, {"LPT1.x.y", "LPT1_.x.y"}, {"nul", "nul_"},
      {" con", " con_"},             {"con .pdf", "con _.pdf"},  {"CON.", "CON_"},
      {"com10", "com10"},            {"lpt0", "lpt0"},           {"COM9.txt", "COM9_.txt"},
      {"console.txt", "console.txt"}, {"prn\u2003", "prn\u2003_"},
      // Windows takes the superscript digits one to three for the digits themselves.
      {"COM\u00B9", "COM\u00B9_"},   {"lpt\u00B3.pdf", "lpt\u00B3_.pdf"}, {"Com\u00B2.a.b", "Com\u00B2_.a.b"},
      {"COM\u2074", "COM\u2074"},    {"LPT\u00B9\u00B9", "LPT\u00B9\u00B9"},
  };
  for (const auto& p : przypadki) EXPECT_EQ(store::bez_zastrzezonych(p.wejscie), p.wynik) << p.wejscie;
}

TEST(SafeName, NazwaZlychBajtowJestBezpiecznaIPoprawnaWUtf8) {
  // Bytes that are no UTF-8 (a name sent in an old Windows code page) are read as replacement
  // characters, which are replaced like any other symbol.
  EXPECT_EQ(store::safe_name("Zam\xF3wienie \xB3\xF3" "dzkie.pdf"), "Zam_wienie dzkie.pdf");
  EXPECT_EQ(store::safe_name("\xFF\xFE"), "plik");
  EXPECT_EQ(store::safe_name("\xE2\x80"), "plik") << "a cut-off sequence";
}

TEST(WLimicieBajtow, ObcinaNaGranicyZnakuIZachowujeRozszerzenie) {
  const std::string cjk80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\u6f22";  // three bytes each
    return s;
  }();
  const std::size_t budzet = store::MAKS_BAJTOW_NAZWY - 17;  // "{16 hex}_" in front
  struct P {
    std::string wejscie;
    std::size_t maks;
    std::string wynik;
  };
  const std::vector<P> przypadki = {
      {"krotka.pdf", budzet, "krotka.pdf"},
      {cjk80 + ".pdf", budzet, cjk80.substr(0, 3 * 78) + ".pdf"},  // 234 + 4 bytes
      {"a\u0105\u0105.pdf", 8, "a\u0105.pdf"},  // "ą" is two bytes: never cut in half
      {"abc def.pdf", 8, "abc.pdf"},                // the stem's trailing space goes
      {std::string(300, 'x'), 10, std::string(10, 'x')},
      {"x." + std::string(300, 'e'), 20, "x." + std::string(18, 'e')},  // an extension too long to keep
      {"CONSOLE.pdf", 7, "CO.pdf"},  // cut to a reserved stem, whose "_" would not fit: shorter still
  };
  for (const auto& p : przypadki) {
    const std::string w = store::w_limicie_bajtow(p.wejscie, p.maks);
    EXPECT_EQ(w, p.wynik) << p.wejscie;
    EXPECT_LE(w.size(), p.maks) << p.wejscie;
  }
}

TEST(SamaNazwa, OstatniCzlonIZakazaneOdwolania) {
  kalmero_core::platform::testing::set_system(kalmero_core::platform::System::other);  // a drive is a name here
  const std::vector<Przypadek> przypadki = {
      {"a/b/c.pdf", "c.pdf"}, {"a\\b\\c.pdf", "c.pdf"}, {"a/b\\c.pdf", "c.pdf"}, {"..", "_"},
      {".", "_"},             {"", "_"},                 {"folder/", "_"},      {"..\\..\\x", "x"},
      {"C:raport.pdf", "C:raport.pdf"},
  };
  for (const auto& p : przypadki) EXPECT_EQ(store::sama_nazwa(p.wejscie), p.wynik) << p.wejscie;
  kalmero_core::platform::testing::set_system(std::nullopt);
}

TEST(SamaNazwa, NaWindowsOdrzucaDysk) {
  kalmero_core::platform::testing::set_system(kalmero_core::platform::System::windows);
  EXPECT_EQ(store::sama_nazwa("C:raport.pdf"), "raport.pdf");
  EXPECT_EQ(store::sama_nazwa("C:\\dane\\..\\"), "_");
  kalmero_core::platform::testing::set_system(std::nullopt);
}

class ZProduktem : public ::testing::Test {
 protected:
  void SetUp() override {
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
    fs::create_directories(store::output_dir());
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 1;
    tm.tm_hour = 14;
    tm.tm_min = 3;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    const auto chwila = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    store::testing::set_clock([chwila] { return chwila; });
  }
  void TearDown() override { store::testing::set_clock(nullptr); }
  IsolatedProfile profile;
};

TEST_F(ZProduktem, UniqueStampLiczyTylkoTenSamPrefiksIRozszerzenie) {
  const fs::path out = store::output_dir();
  kalmero_test::write_file(out / "inny-20240501-140309.pdf", "");
  kalmero_test::write_file(out / "20240501-140309.zip", "");
  EXPECT_EQ(store::unique_stamp(), "20240501-140309");
  // The stamp's name is taken by the call itself: the next call moves on.
  EXPECT_TRUE(fs::exists(out / "20240501-140309.pdf"));
  EXPECT_EQ(store::unique_stamp(), "20240501-140309-2");
  EXPECT_EQ(store::unique_stamp(), "20240501-140309-3");
  // A folder of that name is an entry too.
  fs::create_directory(out / "w-20240501-140309.csv");
  EXPECT_EQ(store::unique_stamp("w-", ".csv"), "20240501-140309-2");
}

TEST_F(ZProduktem, UniqueStampWieluWatkowWJednejSekundzie) {
  constexpr int watki = 16, na_watek = 25;
  std::vector<std::vector<std::string>> wyniki(watki);
  std::vector<std::thread> pula;
  for (int t = 0; t < watki; ++t)
    pula.emplace_back([&, t] {
      for (int i = 0; i < na_watek; ++i) wyniki[t].push_back(store::unique_stamp("wynik-", ".csv"));
    });
  for (auto& w : pula) w.join();
  std::set<std::string> rozne;
  for (const auto& w : wyniki) rozne.insert(w.begin(), w.end());
  EXPECT_EQ(rozne.size(), static_cast<size_t>(watki * na_watek));
  EXPECT_TRUE(rozne.count("20240501-140309"));
  EXPECT_TRUE(rozne.count("20240501-140309-" + std::to_string(watki * na_watek)));
}

TEST_F(ZProduktem, OutputPathZostajeWFolderzeWynikow) {
  for (const char* nazwa : {"../tampilon.sqlite", "..", "..\\..\\x.pdf", "/etc/passwd", "a/"}) {
    const fs::path p = store::output_path(nazwa);
    EXPECT_EQ(p.parent_path(), store::output_dir()) << nazwa;
    EXPECT_NE(p.filename(), "..");
  }
}

}  // namespace
