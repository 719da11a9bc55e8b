// The upload registry on a real SQLite file and the two clean-ups on real files.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store/testing.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/store/koniec.hpp"
#include "kalmero_core/tekst.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kalmero_core::platform;
namespace store = kalmero_core::store;
using kalmero_core::Json;
using std::chrono::seconds;
using Chwila = std::chrono::system_clock::time_point;

// First in the file: no test before it has configured the product.
TEST(RejestrBezProduktu, OperacjeZawodzaASprzataniaKonczaZeZerem) {
  // The configuration belongs to the whole process, so once another test has made it this state
  // cannot be reached again.
  if (kalmero_core::product::configured()) GTEST_SKIP() << "product already configured in this process";
  // A lookup reports the missing configuration by throwing, while the two clean-ups only answer
  // that nothing was removed.
  EXPECT_THROW(store::get_upload("a"), std::runtime_error);
  EXPECT_EQ(store::cleanup_uploads(1), 0);
  EXPECT_EQ(store::cleanup_output(1), 0);
}

// Every test gets a new profile folder with an empty registry, and the store's clock stands still
// at teraz. Ages are therefore exact, and a test can place a file one second to either side of a
// cut-off. The helpers below write files with a chosen time, or reach single columns past the
// store's own functions.
class Rejestr : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before init, because the store cannot work without a configured product.
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
    store::init();
    // The lambda reads teraz through this at each call, so it must be taken out again before the
    // fixture is destroyed; TearDown does that.
    store::testing::set_clock([this] { return teraz; });
  }
  void TearDown() override { store::testing::set_clock(nullptr); }

  static void wynik_w_output(const std::string& nazwa, Chwila kiedy) {
    const fs::path p = store::output_dir() / nazwa;
    kalmero_test::write_file(p, "x");
    fs::last_write_time(p, std::chrono::file_clock::from_sys(kiedy));
  }
  // Writes an upload's file without registering it. Without zmieniony the file keeps the real time
  // of its writing.
  fs::path plik(const std::string& nazwa, std::optional<Chwila> zmieniony = std::nullopt,
                const std::string& tresc = "abc") {
    const fs::path p = store::upload_dir() / kalmero_core::tekst::sciezka(nazwa);
    kalmero_test::write_file(p, tresc);
    if (zmieniony) fs::last_write_time(p, std::chrono::file_clock::from_sys(*zmieniony));
    return p;
  }
  // Reads the column as it is stored, before get_upload or list_uploads converts it. The row must
  // exist, since the result is dereferenced unchecked. The column name is joined into the text
  // because SQL parameters stand only for values.
  static std::string kolumna(const std::string& file_id, const std::string& nazwa) {
    return store::conn([&](store::Connection& c) {
      return c.query_one("SELECT " + nazwa + " FROM uploads WHERE file_id = ?", file_id)->text(0);
    });
  }
  // Gives a row values that add_upload would not write, such as a chosen created_at or a broken
  // meta.
  static void ustaw(const std::string& file_id, const std::string& nazwa, const std::string& wartosc) {
    store::conn([&](store::Connection& c) {
      c.exec("UPDATE uploads SET " + nazwa + " = ? WHERE file_id = ?", wartosc, file_id);
    });
  }
  // A limit of -1 lists everything. The result is sorted by identifier because rows registered
  // within one second have no telling order by date.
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
  // created_at has whole seconds and the clock stands still, so without this old date the second
  // registration could not be told from the first.
  ustaw("u1", "created_at", "2000-01-01T00:00:00");
  // Kind, pages and meta are left out on purpose: their defaults must replace wzor, 3 and the old
  // object, not leave them standing.
  store::add_upload("u1", "drugi.pdf", store::upload_dir() / "nie-ma.pdf");

  const auto rekordy = store::list_uploads();
  ASSERT_EQ(rekordy.size(), 1u);
  const Json& r = rekordy[0];
  EXPECT_EQ(r["filename"], "drugi.pdf");
  EXPECT_EQ(r["path"], (store::upload_dir() / "nie-ma.pdf").string());
  EXPECT_EQ(r["kind"], "");
  EXPECT_EQ(r["pages"], 0);
  // The size is taken from the file, which was 5 bytes before; the new path names no file, so it
  // is 0.
  EXPECT_EQ(r["size"], 0);
  EXPECT_EQ(r["sha1"], "");
  // The list hands out meta as the stored text, while get_upload parses it into an object.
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
  // Stored compactly, with the Polish letters as plain UTF-8 and not as escapes.
  EXPECT_EQ(kolumna("u1", "meta"), R"({"klient":"Zakład „Łódź” – żółć","strony":[1,2]})");
  const auto r = store::get_upload("u1");
  ASSERT_TRUE(r);
  // The five bytes of "12345", measured by add_upload.
  EXPECT_EQ((*r)["size"], 5);
  EXPECT_EQ((*r)["pages"], 7);
  EXPECT_EQ((*r)["meta"], meta);
  EXPECT_EQ((*r)["filename"], "Łódź.pdf");
  EXPECT_FALSE(store::get_upload("nieznany"));

  // Stored text that is not JSON: the single record reads it as {}, the list as the text.
  ustaw("u1", "meta", "{nie json");
  EXPECT_EQ((*store::get_upload("u1"))["meta"], Json::object());
  EXPECT_EQ(store::list_uploads()[0]["meta"], "{nie json");
  // An empty text is no JSON either and gets the same empty object.
  ustaw("u1", "meta", "");
  EXPECT_EQ((*store::get_upload("u1"))["meta"], Json::object());
}

TEST_F(Rejestr, ListaWedlugRodzajuILimitu) {
  store::add_upload("a", "a", "", "wzor");
  store::add_upload("b", "b", "", "logo");
  store::add_upload("c", "c", "", "wzor");
  // The times are set by hand because three quick registrations would share one second. They give
  // the order b, c, a, which is neither the order of insertion nor that of the identifiers.
  ustaw("a", "created_at", "2024-01-01T00:00:01");
  ustaw("b", "created_at", "2024-01-01T00:00:03");
  ustaw("c", "created_at", "2024-01-01T00:00:02");
  auto ids = [](const std::vector<Json>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r["file_id"]);
    return out;
  };
  EXPECT_EQ(ids(store::list_uploads()), (std::vector<std::string>{"b", "c", "a"}));
  // An empty kind means no filter, not the uploads whose kind is empty; count_uploads below
  // follows the same rule.
  EXPECT_EQ(ids(store::list_uploads("")), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids(store::list_uploads("wzor")), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ids(store::list_uploads(std::nullopt, 2)), (std::vector<std::string>{"b", "c"}));
  // 0 is a real limit that gives no rows, unlike -1.
  EXPECT_TRUE(store::list_uploads(std::nullopt, 0).empty());
  // Pages, and the whole they are pages of.
  EXPECT_EQ(ids(store::list_uploads(std::nullopt, 2, 2)), (std::vector<std::string>{"a"}));
  // The offset counts within the filtered rows: of c and a it skips c.
  EXPECT_EQ(ids(store::list_uploads("wzor", 1, 1)), (std::vector<std::string>{"a"}));
  // An offset equal to the number of rows gives an empty page, not an error.
  EXPECT_TRUE(store::list_uploads(std::nullopt, 2, 3).empty());
  EXPECT_EQ(store::count_uploads(), 3);
  EXPECT_EQ(store::count_uploads(""), 3);
  EXPECT_EQ(store::count_uploads("wzor"), 2);
  EXPECT_EQ(store::count_uploads("brak"), 0);
}

TEST_F(Rejestr, NazwaINazwaOryginalnaZlychBajtowSaCzytaneZeZnakamiZastepczymi) {
  // The escape ends at w, which is no hexadecimal digit, so this is the single byte F3 followed by
  // "wienie".
  const std::string surowa = "Zam\xF3wienie.pdf";  // Latin-2, not UTF-8
  const fs::path p = plik("0123456789abcdef_Zam_wienie.pdf");
  // The bad byte goes in twice, as the file name and inside meta, because the two are stored and
  // read along different paths.
  store::add_upload("0123456789abcdef", surowa, p, "plik", 0, Json{{"nazwa_oryginalna", surowa}});
  const auto rec = store::get_upload("0123456789abcdef");
  ASSERT_TRUE(rec);
  // Only the bad byte is replaced, by one U+FFFD; the letters around it stay.
  EXPECT_EQ((*rec)["filename"], "Zam\uFFFDwienie.pdf");
  EXPECT_EQ((*rec)["meta"]["nazwa_oryginalna"], "Zam\uFFFDwienie.pdf");
  // The list answer can be written as JSON.
  EXPECT_NO_THROW(Json(store::list_uploads()).dump());
}

TEST_F(Rejestr, NieznanePlikiWFolderzeSaRejestrowanePonownieAResztkiWgrywaniaUsuwane) {
  const Chwila wczoraj = teraz - std::chrono::hours(24);
  const fs::path znany = plik("1111111111111111_znany.pdf");
  store::add_upload("1111111111111111", "znany.pdf", znany);
  // The three unknown files cover the ways to an identifier: taken from the name here, already in
  // use in the next line, and absent from the name in the one after. Their old date shows below
  // where created_at comes from.
  plik("0123456789abcdef_Zamówienie Łódź.pdf", wczoraj, "12345");
  plik("1111111111111111_zajety identyfikator.pdf", wczoraj);  // the identifier is taken
  plik("obcy plik.txt", wczoraj, "1234567");
  plik(".wgrywany-0123456789abcdef", std::nullopt, "niepełny");
  plik(".ukryty");
  fs::create_directories(store::upload_dir() / "folder");

  // Counts only the three new rows. The registered file, the hidden file, the removed work file
  // and the folder add nothing.
  EXPECT_EQ(store::zarejestruj_nieznane_pliki(), 3);
  // Called without a start time, the pass removes even a work file written just now; the next test
  // gives one.
  EXPECT_FALSE(fs::exists(store::upload_dir() / ".wgrywany-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(store::upload_dir() / ".ukryty"));

  const auto rec = store::get_upload("0123456789abcdef");
  ASSERT_TRUE(rec);
  // The identifier and its underscore are cut from the front, so the name is the one the user
  // gave.
  EXPECT_EQ((*rec)["filename"], "Zamówienie Łódź.pdf");
  EXPECT_EQ((*rec)["path"], kalmero_core::tekst::utf8(store::upload_dir() /
                                                     kalmero_core::tekst::sciezka("0123456789abcdef_Zamówienie Łódź.pdf")));
  EXPECT_EQ((*rec)["size"], 5);
  // The date comes from the file's modification time, in local time, not from the moment of
  // registration.
  EXPECT_EQ((*rec)["created_at"],
            platform::czas_lokalny("%Y-%m-%dT%H:%M:%S", std::chrono::system_clock::to_time_t(wczoraj)));

  std::map<std::string, Json> wedlug_nazwy;
  for (const auto& r : store::list_uploads()) wedlug_nazwy[r["filename"]] = r;
  // The one known upload and the three found ones; the map is keyed by name, so two equal names
  // would show as a smaller count.
  ASSERT_EQ(wedlug_nazwy.size(), 4u);
  // Neither file could take its identifier from its name, so each must have received a new one of
  // 16 hexadecimal digits.
  for (const std::string nazwa : {"zajety identyfikator.pdf", "obcy plik.txt"}) {
    const std::string id = wedlug_nazwy[nazwa]["file_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    EXPECT_NE(id, "1111111111111111");
  }
  EXPECT_EQ(wedlug_nazwy["obcy plik.txt"]["size"], 7);
  // Known now: the next start registers nothing more, and the clean-up covers them.
  EXPECT_EQ(store::zarejestruj_nieznane_pliki(), 0);
  // Half a day back is later than yesterday, so the three found files go; the known one is
  // protected by its identifier.
  EXPECT_EQ(store::cleanup_uploads(0.5, {"1111111111111111"}), 3);
}

// The pass runs beside uploads, in batches: every file ends registered once, what an upload
// registered itself stays as the upload made it, and only work files older than the start go.
TEST_F(Rejestr, RejestracjaWTleObokWgrywanNicNieGubi) {
  // One second back, so that work files written from here on count as newer than the start even if
  // file times are coarse.
  const auto start = fs::file_time_type::clock::now() - seconds(1);
  auto nazwa = [](int i, const char* opis) {
    char id[17];
    // Sixteen digits padded with zeros, plus the terminator: 5000 gives 0000000000001388. The old
    // files use 0 to 1199 and the new ones 5000 to 5199, so no identifier is shared.
    std::snprintf(id, sizeof id, "%016x", i);
    return std::string(id) + "_" + opis + std::to_string(i) + ".pdf";
  };
  std::set<std::string> sciezki;
  for (int i = 0; i < 1200; ++i) sciezki.insert(kalmero_core::tekst::utf8(plik(nazwa(i, "stary-"))));
  // An hour old and so from before the start: an interrupted upload. The next one is newer and
  // stands for an upload still being written.
  plik(".wgrywany-przerwany", teraz - std::chrono::hours(1));
  plik(".wgrywany-trwajacy");

  int zarejestrowane = -1;
  std::thread tlo([&] { zarejestrowane = store::zarejestruj_nieznane_pliki(start); });
  // Each file is on the disk before its row is, so the pass running beside this loop may find it
  // in between and register it first.
  for (int j = 5000; j < 5200; ++j) {
    const fs::path p = plik(nazwa(j, "nowy-"));
    // The first 16 characters of the name are the identifier the pass would take from the file, so
    // both writers aim at the same row.
    store::add_upload(nazwa(j, "").substr(0, 16), "nowy.pdf", p, "plik");
    sciezki.insert(kalmero_core::tekst::utf8(p));
  }
  // The thread writes zarejestrowane, so it may be read only after the join.
  tlo.join();

  // At least the 1200 old files; at most also the 200 new ones, if the pass met each before its
  // own registration.
  EXPECT_GE(zarejestrowane, 1200);
  EXPECT_LE(zarejestrowane, 1400);
  std::set<std::string> w_rejestrze;
  const auto lista = store::list_uploads(std::nullopt, -1);
  for (const auto& r : lista) w_rejestrze.insert(r["path"].get<std::string>());
  // 1200 and 200: a file registered by both sides still has one row.
  EXPECT_EQ(lista.size(), 1400u);
  EXPECT_EQ(w_rejestrze, sciezki);
  // Only add_upload gives the kind "plik", so 200 here means that no row made by an upload was
  // overwritten by the pass.
  EXPECT_EQ(store::count_uploads("plik"), 200);
  EXPECT_FALSE(fs::exists(store::upload_dir() / ".wgrywany-przerwany"));
  EXPECT_TRUE(fs::exists(store::upload_dir() / ".wgrywany-trwajacy"));
}

// A registry of an earlier version (no index, columns missing) gets the index of its order at
// the start: a page is read along it, without sorting the whole table, and holds its rows.
TEST_F(Rejestr, StaraBazaDostajeIndeksIStronyCzytajaGo) {
  // The connection must be closed before its files are deleted. The -wal and -shm files go too, or
  // a log of the old database would lie beside the new one.
  store::zamknij_baze();
  for (const char* k : {"", "-wal", "-shm"}) fs::remove(store::db_path().string() + k);
  store::conn([](store::Connection& c) {
    // The table lacks kind, size, sha1 and meta. 7919 and 1000 have no common factor, so the 1000
    // rows get 1000 different seconds in an order unlike that of insertion, and no page depends on
    // ties.
    c.script(
        "CREATE TABLE uploads (file_id TEXT PRIMARY KEY, filename TEXT, path TEXT, pages INTEGER DEFAULT 0, "
        "created_at TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO uploads (file_id, filename, path, created_at) "
        "SELECT 'r' || i, 'x', '', strftime('%Y-%m-%dT%H:%M:%S', 1700000000 + (i * 7919) % 1000, 'unixepoch') FROM n;");
  });
  // Run again on the old table, this has to add what is missing without losing the rows.
  store::init();
  const auto plan = store::conn([](store::Connection& c) {
    std::string out;
    // The fourth column of each plan row, number 3, holds the readable description of the step.
    for (const auto& r : c.query("EXPLAIN QUERY PLAN SELECT * FROM uploads ORDER BY created_at DESC LIMIT 50 OFFSET 50"))
      out += r.text(3) + "\n";
    return out;
  });
  EXPECT_NE(plan.find("USING INDEX uploads_created_at"), std::string::npos) << plan;
  // SQLite names a temporary B-tree when it has to sort rows itself, which is what the index
  // avoids.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  // Newest first: the rows whose (i * 7919) % 1000 is 989, 988, 987.
  std::vector<std::string> strona;
  // Offset 10 skips the remainders 999 to 990. r531 comes next because 531 * 7919 is 4204989, with
  // the remainder 989.
  for (const auto& r : store::list_uploads(std::nullopt, 3, 10)) strona.push_back(r["file_id"]);
  EXPECT_EQ(strona, (std::vector<std::string>{"r531", "r852", "r173"}));
  // The total follows every change, whoever commits it.
  EXPECT_EQ(store::count_uploads(), 1000);
  // Asked twice with nothing changed between, so a remembered total must agree with a counted one.
  EXPECT_EQ(store::count_uploads(), 1000);
  // Deletes with plain SQL, past delete_upload, so a total that only the store's own functions
  // kept up would still say 1000.
  store::conn([](store::Connection& c) { c.exec("DELETE FROM uploads WHERE file_id IN ('r1', 'r2')"); });
  EXPECT_EQ(store::count_uploads(), 998);
  store::add_upload("nowy", "nowy.pdf", "", "wzor");
  EXPECT_EQ(store::count_uploads(), 999);
  // A total per kind must follow changes too: the new row makes it 1, and deleting that row brings
  // it back to 0.
  EXPECT_EQ(store::count_uploads("wzor"), 1);
  store::delete_upload("nowy");
  EXPECT_EQ(store::count_uploads("wzor"), 0);
}

TEST_F(Rejestr, UsuwanieZPlikiemIBez) {
  const fs::path a = plik("a.pdf"), b = plik("b.pdf");
  store::add_upload("a", "a.pdf", a);
  store::add_upload("b", "b.pdf", b);
  // An unknown identifier is passed over quietly, so deleting twice does no harm.
  EXPECT_NO_THROW(store::delete_upload("nieznany"));
  // With false only the row goes and a.pdf stays on the disk; the default in the next line removes
  // the file as well.
  store::delete_upload("a", false);
  store::delete_upload("b");
  EXPECT_TRUE(identyfikatory().empty());
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

#ifndef _WIN32  // a tmpfs in a mount namespace
// On a real full disk (a small tmpfs in a mount namespace of a child process): the user is
// told why a write failed, and can still read and remove uploads to free space. Skipped where
// no file system can be mounted.
TEST(PelnyDysk, ZapisDostajeRadeAUsuwanieWgranychDziala) {
  kalmero_test::TempDir tmp;
  const fs::path punkt = tmp / "dysk";
  // Outside the small disk, so it can be written when that disk is full and read by the parent
  // after the child has ended.
  const fs::path raport = tmp / "raport";
  const auto status = kalmero_test::na_malym_dysku(punkt, "size=1m,mode=0700", [&] {
    std::ofstream out(raport);
    // Runs one step and writes one line about it. An exception becomes the advice shown to the
    // user and its own text, and the later steps still run.
    const auto krok = [&](const std::string& nazwa, const std::function<void()>& fn) {
      try {
        fn();
        out << nazwa << ": ok\n";
      } catch (const std::exception& e) {
        out << nazwa << ": " << kalmero_core::errors::rada_dla_systemu_plikow(e) << " | " << e.what() << "\n";
      }
      // Written out at once, so the lines so far survive if a later step kills the child.
      out.flush();
    };
    ::setenv("TAMPILON_DATA", (punkt / "dane").c_str(), 1);
    // Done in the forked child, so neither this configuration nor the variable above reaches the
    // other tests.
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", tmp.path());
    krok("start", [] {
      store::init();
      for (const std::string id : {"a", "b"}) {
        const fs::path p = store::upload_dir() / (id + ".pdf");
        // Two files of 200,000 bytes leave more than half of the 1,048,576 for the database, and
        // give back a clear amount when deleted.
        kalmero_test::write_file(p, std::string(200'000, 'x'));
        store::add_upload(id, id + ".pdf", p);
      }
    });
    kalmero_test::zapelnij_dysk(punkt / "wypelnienie");
    // 300,000 bytes cannot find room on the full disk, so this step must fail, and its line must
    // hold the advice.
    krok("zapis", [] { store::set_setting("duzy", std::string(300'000, 'y')); });
    krok("odczyt", [] {
      // A failed gtest check would be recorded only in the child's memory, so the steps throw and
      // the report carries the failure to the parent.
      if (store::list_uploads().size() != 2) throw std::runtime_error("list");
    });
    krok("usuniecie", [] {
      store::delete_upload("a");
      if (store::get_upload("a") || fs::exists(store::upload_dir() / "a.pdf")) throw std::runtime_error("left");
    });
    // The 200,000 bytes freed by the deletion must be enough for a small write to work again.
    krok("po_usunieciu", [] { store::set_setting("maly", 1); });
    // Full again: the clean-up still removes what it should.
    kalmero_test::zapelnij_dysk(punkt / "wypelnienie2");
    krok("sprzatanie", [] {
      // A period of -1 days puts the cut-off in the future, so the fresh b.pdf counts as old. It
      // is the only upload left, hence 1.
      if (store::cleanup_uploads(-1) != 1 || store::count_uploads() != 0 || fs::exists(store::upload_dir() / "b.pdf"))
        throw std::runtime_error("left");
    });
    return 0;
  });
  if (!status) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(*status, 0);
  const std::string r = kalmero_test::read_file(raport);
  EXPECT_NE(r.find("start: ok\n"), std::string::npos) << r;
  // The advice names the data folder, so the user learns which disk is full.
  EXPECT_NE(r.find("zapis: Na dysku zabrakło miejsca (" + (punkt / "dane").string() + ")"), std::string::npos) << r;
  EXPECT_NE(r.find("odczyt: ok\n"), std::string::npos) << r;
  EXPECT_NE(r.find("usuniecie: ok\n"), std::string::npos) << r;
  EXPECT_NE(r.find("po_usunieciu: ok\n"), std::string::npos) << r;
  EXPECT_NE(r.find("sprzatanie: ok\n"), std::string::npos) << r;
}
#endif

#ifndef _WIN32  // a tmpfs in a mount namespace
// Deletes of small and large files on a full disk: with the room the database's log already
// holds each removes its row and its file; with a log emptied (by a checkpoint) each either
// does so or keeps both and gives the disk-full advice. A listed file never loses its content.
TEST(PelnyDysk, UsuniecieNigdyNieZostawiaNaLiscciePlikuBezTresci) {
  // The second pattern allows two whole outcomes: removed, or refused with the row and the content
  // both still there. A row whose file is gone or shortened matches neither.
  const std::string usuniety = "usuniety", albo = "(usuniety|Na dysku zabrakło miejsca, na liście, z treścią)";
  for (const auto& [oproznij, oczekiwany] : {std::pair{false, usuniety}, std::pair{true, albo}}) {
    SCOPED_TRACE(oproznij ? "log emptied" : "log with its room");
    kalmero_test::TempDir tmp;
    const fs::path punkt = tmp / "dysk";
    const fs::path raport = tmp / "raport";
    const auto status = kalmero_test::na_malym_dysku(punkt, "size=1m,mode=0700", [&] {
      std::ofstream out(raport);
      ::setenv("TAMPILON_DATA", (punkt / "dane").c_str(), 1);
      kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", tmp.path());
      store::init();
      // The sizes run from a few bytes to far more than a database page, since freeing a large
      // file gives back much more room than a small one.
      const std::vector<std::pair<std::string, std::size_t>> pliki{{"maly", 10}, {"sredni", 20'000}, {"duzy", 200'000}};
      for (const auto& [id, rozmiar] : pliki) {
        kalmero_test::write_file(store::upload_dir() / id, std::string(rozmiar, 'x'));
        store::add_upload(id, id, store::upload_dir() / id);
      }
      // Copies the log into the database file and cuts it to no length. The filling below then
      // takes that space too, so a delete has no ready room for its log.
      if (oproznij) store::conn([](store::Connection& c) { c.query("PRAGMA wal_checkpoint(TRUNCATE)"); });
      kalmero_test::zapelnij_dysk(punkt / "wypelnienie");
      for (const auto& [id, rozmiar] : pliki) {
        std::string wynik = "usuniety";
        try {
          store::delete_upload(id);
        } catch (const std::exception& e) {
          const std::string rada = kalmero_core::errors::rada_dla_systemu_plikow(e);
          // Only the fixed beginning is kept, because the full advice goes on with a path that
          // differs from run to run.
          wynik = rada.starts_with("Na dysku zabrakło miejsca") ? "Na dysku zabrakło miejsca" : rada + " | " + e.what();
        }
        const fs::path p = store::upload_dir() / id;
        // The row and the file are looked at after the attempt, whatever it answered. The size
        // must equal the original, so an emptied file does not count as kept.
        out << id << ": " << wynik << (store::get_upload(id) ? ", na liście" : "")
            << (fs::exists(p) && fs::file_size(p) == rozmiar ? ", z treścią" : "") << "\n";
      }
      return 0;
    });
    if (!status) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_EQ(*status, 0);
    const std::string r = kalmero_test::read_file(raport);
    // The pattern ends with the line break, so "usuniety" matches only when neither the row nor
    // the content is left.
    for (const char* id : {"maly", "sredni", "duzy"})
      EXPECT_TRUE(std::regex_search(r, std::regex(std::string(id) + ": " + oczekiwany + "\n"))) << r;
  }
}
#endif

TEST_F(Rejestr, SprzatanieWgrancyKazdaRegula) {
  // The cut-off for three days; the files below lie on it, one second before it and well to both
  // sides.
  const Chwila granica = teraz - std::chrono::days(3);
  // Pairs with bez-pliku: both files are missing, and only being named as used keeps this row.
  store::add_upload("uzywany-bez-pliku", "x", store::upload_dir() / "brak1");
  store::add_upload("pusta-sciezka", "x", "");
  store::add_upload("bez-pliku", "x", store::upload_dir() / "brak2");
  store::add_upload("dokladnie-granica", "x", plik("g.pdf", granica));
  store::add_upload("sekunde-starszy", "x", plik("s.pdf", granica - seconds(1)));
  store::add_upload("nowy", "x", plik("n.pdf", teraz - seconds(5)));
  store::add_upload("stary-uzywany", "x", plik("u.pdf", granica - std::chrono::days(30)));

  // The two are bez-pliku, whose file is missing, and sekunde-starszy. A file exactly at the
  // cut-off stays, a used one stays at whatever age, and a row without a path has no file to judge
  // by.
  EXPECT_EQ(store::cleanup_uploads(3, {"uzywany-bez-pliku", "stary-uzywany"}), 2);
  EXPECT_EQ(identyfikatory(), (std::vector<std::string>{"dokladnie-granica", "nowy", "pusta-sciezka",
                                                        "stary-uzywany", "uzywany-bez-pliku"}));
  EXPECT_FALSE(fs::exists(store::upload_dir() / "s.pdf"));
  EXPECT_TRUE(fs::exists(store::upload_dir() / "g.pdf"));

  // keep_days 0: the cut-off is now; a file modified now stays, anything earlier goes.
  store::add_upload("teraz", "x", plik("t.pdf", teraz));
  // Without used ids: every older file goes, and so does the upload whose file is missing.
  EXPECT_EQ(store::cleanup_uploads(0), 4);
  // The four removed are dokladnie-granica, nowy, stary-uzywany and uzywany-bez-pliku; the last
  // two were kept before only because they were named as used.
  EXPECT_EQ(identyfikatory(), (std::vector<std::string>{"pusta-sciezka", "teraz"}));
  // Less than 0 has no lower bound either.
  EXPECT_EQ(store::cleanup_uploads(-1), 1);
  // NaN is no period at all, so nothing is removed and nothing is thrown.
  EXPECT_EQ(store::cleanup_uploads(std::nan("")), 0);
  EXPECT_EQ(identyfikatory(), (std::vector<std::string>{"pusta-sciezka"}));
}

TEST_F(Rejestr, SprzatanieZOkresemPozaZakresemZegara) {
  // Days far beyond the clock's 64-bit nanoseconds: "keep for ever" and "keep nothing".
  store::add_upload("stary", "x", plik("s.pdf", teraz - std::chrono::days(10)));
  wynik_w_output("stary.csv", teraz - std::chrono::days(10));
  // A million days is 8.64e19 nanoseconds, while a signed 64-bit count ends near 9.22e18, so the
  // period has to be limited before it is converted.
  EXPECT_EQ(store::cleanup_uploads(1e6), 0);
  EXPECT_EQ(store::cleanup_output(1e6), 0);
  // The same size with a minus sign puts the cut-off beyond the far end of the clock, so the old
  // file goes.
  EXPECT_EQ(store::cleanup_uploads(-1e6), 1);
  EXPECT_FALSE(fs::exists(store::upload_dir() / "s.pdf"));
  // A thousandth of a day is 86.4 seconds: fractions count, and a small positive period still
  // cleans the output folder.
  EXPECT_EQ(store::cleanup_output(1e-3), 1);
}

TEST_F(Rejestr, MetaZBajtamiSpozaUtf8JestZapisanaZeZnakamiZastepczymi) {
  // C5 82 is the letter ł in UTF-8, while FF occurs nowhere in it. The reading below must keep the
  // one and replace the other.
  const std::string zly_utf8 = "\xC5\x82\xFF";  // "ł" and a byte that starts nothing
  store::add_upload("u1", "x", "", "", 0, Json{{"a", zly_utf8}});
  EXPECT_EQ((*store::get_upload("u1"))["meta"], (Json{{"a", "ł\uFFFD"}}));
}

TEST_F(Rejestr, SprzatanieOgladaTylkoNajnowsze100000) {
  // The oldest of 100,001 rows has a missing file; the others have no path and always stay.
  store::conn([](store::Connection& c) {
    // Written with SQL to give the row its old date, which puts it last in the newest-first order.
    c.exec("INSERT INTO uploads (file_id, filename, path, created_at) VALUES ('najstarszy', 'x', '/nie/ma', "
           "'2000-01-01T00:00:00')");
    for (int i = 0; i < 100'000; ++i)
      c.exec("INSERT INTO uploads (file_id, filename, path, created_at) VALUES (?, 'x', '', '2024-01-01T00:00:00')",
             "r" + std::to_string(i));
  });
  // The missing file would condemn this row, but 100,000 newer rows stand before it and the
  // clean-up does not get that far.
  EXPECT_EQ(store::cleanup_uploads(1), 0);
  EXPECT_TRUE(store::get_upload("najstarszy"));
  // One newer row fewer makes najstarszy number 100,000, the last one the clean-up looks at.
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
  // The folder and the file in it are both made older than the cut-off, to show that the clean-up
  // takes only files lying directly in the output folder.
  fs::create_directory(out / "folder");
  wynik(out / "folder" / "w-folderze.csv", granica - std::chrono::days(9));
#ifndef _WIN32  // the C++ library cannot set a folder's time there
  // Set after the file was written, because creating a file in a folder renews the folder's own
  // time.
  fs::last_write_time(out / "folder", std::chrono::file_clock::from_sys(granica - std::chrono::days(9)));
#endif

  // Here 0 or less switches the clean-up off, unlike cleanup_uploads, where 0 removes whatever is
  // older than now.
  EXPECT_EQ(store::cleanup_output(0), 0);
  EXPECT_EQ(store::cleanup_output(-5), 0);
  EXPECT_TRUE(fs::exists(out / "stary.csv"));

  // Results are protected by file name, not by an identifier. Only stary.csv is both older than
  // two days and unused.
  EXPECT_EQ(store::cleanup_output(2, {"uzywany.csv"}), 1);
  EXPECT_FALSE(fs::exists(out / "stary.csv"));
  for (const char* zostaje : {"granica.csv", "uzywany.csv", "folder/w-folderze.csv"})
    EXPECT_TRUE(fs::exists(out / zostaje)) << zostaje;

  // A missing output folder counts as empty, so the clean-up answers 0 and does not throw.
  fs::remove_all(out);
  EXPECT_EQ(store::cleanup_output(2), 0);
}

}  // namespace
