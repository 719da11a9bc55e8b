// The upload registry on a real SQLite file and the two clean-ups on real files.
#include <gtest/gtest.h>

#include <regex>

#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
using kalmero_core::web::Json;
using std::chrono::seconds;
using Chwila = std::chrono::system_clock::time_point;

// First in the file: no test before it has configured the product.
TEST(RejestrBezProduktu, OperacjeZawodzaASprzataniaKonczaZeZerem) {
  if (kalmero_core::product::configured()) GTEST_SKIP() << "product already configured in this process";
  EXPECT_THROW(store::get_upload("a"), std::runtime_error);
  EXPECT_EQ(store::cleanup_uploads(1), 0);
  EXPECT_EQ(store::cleanup_output(1), 0);
}

class Rejestr : public ::testing::Test {
 protected:
  void SetUp() override {
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
    store::init();
    store::testing::set_clock([this] { return teraz; });
  }
  void TearDown() override { store::testing::set_clock(nullptr); }

  static void wynik_w_output(const std::string& nazwa, Chwila kiedy) {
    const fs::path p = store::output_dir() / nazwa;
    kalmero_test::write_file(p, "x");
    fs::last_write_time(p, std::chrono::file_clock::from_sys(kiedy));
  }
  fs::path plik(const std::string& nazwa, std::optional<Chwila> zmieniony = std::nullopt,
                const std::string& tresc = "abc") {
    const fs::path p = store::upload_dir() / nazwa;
    kalmero_test::write_file(p, tresc);
    if (zmieniony) fs::last_write_time(p, std::chrono::file_clock::from_sys(*zmieniony));
    return p;
  }
  static std::string kolumna(const std::string& file_id, const std::string& nazwa) {
    return store::conn([&](store::Connection& c) {
      return c.query_one("SELECT " + nazwa + " FROM uploads WHERE file_id = ?", file_id)->text(0);
    });
  }
  static void ustaw(const std::string& file_id, const std::string& nazwa, const std::string& wartosc) {
    store::conn([&](store::Connection& c) {
      c.exec("UPDATE uploads SET " + nazwa + " = ? WHERE file_id = ?", wartosc, file_id);
    });
  }
  static std::vector<std::string> identyfikatory() {
    std::vector<std::string> out;
    for (const auto& r : store::list_uploads(std::nullopt, -1)) out.push_back(r["file_id"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  kalmero_test::IsolatedProfile profile;
  // Whole seconds, so that a file time set to the cut-off is exactly the cut-off.
  Chwila teraz = std::chrono::floor<seconds>(std::chrono::system_clock::now());
};

TEST_F(Rejestr, PonownaRejestracjaZastepujeCalyWiersz) {
  store::add_upload("u1", "pierwszy.pdf", plik("a.pdf", std::nullopt, "12345"), "wzor", 3, Json{{"a", 1}});
  ustaw("u1", "created_at", "2000-01-01T00:00:00");
  store::add_upload("u1", "drugi.pdf", store::upload_dir() / "nie-ma.pdf");

  const auto rekordy = store::list_uploads();
  ASSERT_EQ(rekordy.size(), 1u);
  const Json& r = rekordy[0];
  EXPECT_EQ(r["filename"], "drugi.pdf");
  EXPECT_EQ(r["path"], (store::upload_dir() / "nie-ma.pdf").string());
  EXPECT_EQ(r["kind"], "");
  EXPECT_EQ(r["pages"], 0);
  EXPECT_EQ(r["size"], 0);
  EXPECT_EQ(r["sha1"], "");
  EXPECT_EQ(r["meta"], "{}");
  EXPECT_NE(r["created_at"], "2000-01-01T00:00:00");
  EXPECT_TRUE(std::regex_match(r["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // Every column is in the record, in the table's order.
  std::vector<std::string> klucze;
  for (const auto& [k, v] : r.items()) klucze.push_back(k);
  EXPECT_EQ(klucze, (std::vector<std::string>{"file_id", "filename", "path", "kind", "pages", "size", "sha1",
                                              "meta", "created_at"}));
}

TEST_F(Rejestr, RozmiarIMetaZPolskimiLiterami) {
  const Json meta = {{"klient", "Zakład „Łódź” – żółć"}, {"strony", {1, 2}}};
  store::add_upload("u1", "Łódź.pdf", plik("l.pdf", std::nullopt, "12345"), "wzor", 7, meta);
  EXPECT_EQ(kolumna("u1", "meta"), R"({"klient":"Zakład „Łódź” – żółć","strony":[1,2]})");
  const auto r = store::get_upload("u1");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["size"], 5);
  EXPECT_EQ((*r)["pages"], 7);
  EXPECT_EQ((*r)["meta"], meta);
  EXPECT_EQ((*r)["filename"], "Łódź.pdf");
  EXPECT_FALSE(store::get_upload("nieznany"));

  // Stored text that is not JSON: the single record reads it as {}, the list as the text.
  ustaw("u1", "meta", "{nie json");
  EXPECT_EQ((*store::get_upload("u1"))["meta"], Json::object());
  EXPECT_EQ(store::list_uploads()[0]["meta"], "{nie json");
  ustaw("u1", "meta", "");
  EXPECT_EQ((*store::get_upload("u1"))["meta"], Json::object());
}

TEST_F(Rejestr, ListaWedlugRodzajuILimitu) {
  store::add_upload("a", "a", "", "wzor");
  store::add_upload("b", "b", "", "logo");
  store::add_upload("c", "c", "", "wzor");
  ustaw("a", "created_at", "2024-01-01T00:00:01");
  ustaw("b", "created_at", "2024-01-01T00:00:03");
  ustaw("c", "created_at", "2024-01-01T00:00:02");
  auto ids = [](const std::vector<Json>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r["file_id"]);
    return out;
  };
  EXPECT_EQ(ids(store::list_uploads()), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids(store::list_uploads("")), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids(store::list_uploads("wzor")), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ids(store::list_uploads(std::nullopt, 2)), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(store::list_uploads(std::nullopt, 0).empty());
}

TEST_F(Rejestr, UsuwanieZPlikiemIBez) {
  const fs::path a = plik("a.pdf"), b = plik("b.pdf");
  store::add_upload("a", "a.pdf", a);
  store::add_upload("b", "b.pdf", b);
  EXPECT_NO_THROW(store::delete_upload("nieznany"));
  store::delete_upload("a", false);
  store::delete_upload("b");
  EXPECT_TRUE(identyfikatory().empty());
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(Rejestr, SprzatanieWgrancyKazdaRegula) {
  const Chwila granica = teraz - std::chrono::days(3);
  store::add_upload("uzywany-bez-pliku", "x", store::upload_dir() / "brak1");
  store::add_upload("pusta-sciezka", "x", "");
  store::add_upload("bez-pliku", "x", store::upload_dir() / "brak2");
  store::add_upload("dokladnie-granica", "x", plik("g.pdf", granica));
  store::add_upload("sekunde-starszy", "x", plik("s.pdf", granica - seconds(1)));
  store::add_upload("nowy", "x", plik("n.pdf", teraz - seconds(5)));
  store::add_upload("stary-uzywany", "x", plik("u.pdf", granica - std::chrono::days(30)));

  EXPECT_EQ(store::cleanup_uploads(3, {"uzywany-bez-pliku", "stary-uzywany"}), 2);
  EXPECT_EQ(identyfikatory(), (std::vector<std::string>{"dokladnie-granica", "nowy", "pusta-sciezka",
                                                        "stary-uzywany", "uzywany-bez-pliku"}));
  EXPECT_FALSE(fs::exists(store::upload_dir() / "s.pdf"));
  EXPECT_TRUE(fs::exists(store::upload_dir() / "g.pdf"));

  // keep_days 0: the cut-off is now; a file modified now stays, anything earlier goes.
  store::add_upload("teraz", "x", plik("t.pdf", teraz));
  // Without used ids: every older file goes, and so does the upload whose file is missing.
  EXPECT_EQ(store::cleanup_uploads(0), 4);
  EXPECT_EQ(identyfikatory(), (std::vector<std::string>{"pusta-sciezka", "teraz"}));
  // Less than 0 has no lower bound either.
  EXPECT_EQ(store::cleanup_uploads(-1), 1);
  EXPECT_EQ(store::cleanup_uploads(std::nan("")), 0);
  EXPECT_EQ(identyfikatory(), (std::vector<std::string>{"pusta-sciezka"}));
}

TEST_F(Rejestr, SprzatanieZOkresemPozaZakresemZegara) {
  // Days far beyond the clock's 64-bit nanoseconds: "keep for ever" and "keep nothing".
  store::add_upload("stary", "x", plik("s.pdf", teraz - std::chrono::days(10)));
  wynik_w_output("stary.csv", teraz - std::chrono::days(10));
  EXPECT_EQ(store::cleanup_uploads(1e6), 0);
  EXPECT_EQ(store::cleanup_output(1e6), 0);
  EXPECT_EQ(store::cleanup_uploads(-1e6), 1);
  EXPECT_FALSE(fs::exists(store::upload_dir() / "s.pdf"));
  EXPECT_EQ(store::cleanup_output(1e-3), 1);
}

TEST_F(Rejestr, MetaKtorejNieDaSieZapisacJakoJsonNiczegoNieZapisuje) {
  const std::string zly_utf8 = "\xC5\x82\xFF";  // "ł" and a byte that starts nothing
  EXPECT_ANY_THROW(store::add_upload("u1", "x", "", "", 0, Json{{"a", zly_utf8}}));
  EXPECT_FALSE(store::get_upload("u1"));
}

TEST_F(Rejestr, SprzatanieOgladaTylkoNajnowsze100000) {
  // The oldest of 100,001 rows has a missing file; the others have no path and always stay.
  store::conn([](store::Connection& c) {
    c.exec("INSERT INTO uploads (file_id, filename, path, created_at) VALUES ('najstarszy', 'x', '/nie/ma', "
           "'2000-01-01T00:00:00')");
    for (int i = 0; i < 100'000; ++i)
      c.exec("INSERT INTO uploads (file_id, filename, path, created_at) VALUES (?, 'x', '', '2024-01-01T00:00:00')",
             "r" + std::to_string(i));
  });
  EXPECT_EQ(store::cleanup_uploads(1), 0);
  EXPECT_TRUE(store::get_upload("najstarszy"));
  store::delete_upload("r0");
  EXPECT_EQ(store::cleanup_uploads(1), 1);
  EXPECT_FALSE(store::get_upload("najstarszy"));
}

TEST_F(Rejestr, SprzatanieWynikow) {
  const fs::path out = store::output_dir();
  const Chwila granica = teraz - std::chrono::days(2);
  auto wynik = [&](const fs::path& p, Chwila kiedy) {
    kalmero_test::write_file(p, "x");
    fs::last_write_time(p, std::chrono::file_clock::from_sys(kiedy));
  };
  wynik(out / "stary.csv", granica - seconds(1));
  wynik(out / "granica.csv", granica);
  wynik(out / "uzywany.csv", granica - std::chrono::days(9));
  fs::create_directory(out / "folder");
  wynik(out / "folder" / "w-folderze.csv", granica - std::chrono::days(9));
  fs::last_write_time(out / "folder", std::chrono::file_clock::from_sys(granica - std::chrono::days(9)));

  EXPECT_EQ(store::cleanup_output(0), 0);
  EXPECT_EQ(store::cleanup_output(-5), 0);
  EXPECT_TRUE(fs::exists(out / "stary.csv"));

  EXPECT_EQ(store::cleanup_output(2, {"uzywany.csv"}), 1);
  EXPECT_FALSE(fs::exists(out / "stary.csv"));
  for (const char* zostaje : {"granica.csv", "uzywany.csv", "folder/w-folderze.csv"})
    EXPECT_TRUE(fs::exists(out / zostaje)) << zostaje;

  fs::remove_all(out);
  EXPECT_EQ(store::cleanup_output(2), 0);
}

}  // namespace
