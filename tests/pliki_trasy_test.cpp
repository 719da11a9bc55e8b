// The application's file routes on a real HTTP server: upload, list, result, download, delete.
#include <gtest/gtest.h>

#include <functional>

#ifdef _WIN32
#include <windows.h>
#endif

#include <map>
#include <regex>
#include <thread>

#include "kalmero_core/errors/http.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/tekst.hpp"
#include "narzedzia/tampilon/app/app.hpp"
#include "support/serwer.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
namespace tekst = kalmero_core::tekst;
namespace web = kalmero_core::web;
using kalmero_core::Json;

// Percent-encodes a name byte by byte for use as one path segment: "Ł" is the UTF-8 bytes C5 81
// and becomes "%C5%81". A slash is encoded too, so "../x" goes out as "..%2Fx" and does not split
// the path.
std::string procenty(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: as a negative char, a byte above 7F would be no valid argument for
  // isalnum and would index before the start of `hex`.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else out += {'%', hex[c >> 4], hex[c & 0xF]};
  }
  return out;
}

// The Content-Disposition line exactly as the server sent it (the HTTP client library decodes
// percent signs in header values, so it cannot show the encoded form).
std::string surowy_naglowek(int port, const std::string& cel) {
  // A failed exchange becomes an empty string, so the search below finds nothing and the caller's
  // comparison fails with a readable difference.
  const std::string odp =
      kalmero_test::raw_exchange(port, "GET " + cel + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
          .value_or("");
  const auto od = odp.find("Content-Disposition: ");
  if (od == std::string::npos) return "";
  // 21 is the length of "Content-Disposition: " with its space; the value runs from there to the
  // end of that header line.
  return odp.substr(od + 21, odp.find("\r\n", od) - od - 21);
}

class TrasyPlikow : public ::testing::Test {
 protected:
  // Registers the error handling and the file routes alone; the settings route is missing here, so
  // the clean-up test starts a second server for it.
  void SetUp() override {
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
    store::init();
    auto app = std::make_shared<web::App>();
    kalmero_core::errors::zarejestruj_obsluge_bledow(*app);
    tampilon::dodaj_trasy_plikow(*app);
    server = std::make_unique<kalmero_test::Serwer>(app);
  }

  // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. With no
  // reply the failure is recorded and an empty Reply returned, so the test goes on to its own
  // status check.
  kalmero_test::Reply wyslij(const std::string& metoda, const std::string& cel, const std::string& tresc = "",
                             std::map<std::string, std::string> naglowki = {}) {
    auto r = kalmero_test::http(metoda, server->port(), cel, tresc, naglowki);
    EXPECT_TRUE(r) << metoda << " " << cel;
    return r.value_or(kalmero_test::Reply{});
  }
  // Builds a one-part multipart body by hand. The delimiter is "--" plus the boundary, and the
  // last one has "--" after it as well. `nazwa` goes between plain double quotes unescaped, so it
  // must hold no such quote and no line break; the typographic quotes used in these tests are
  // other characters.
  kalmero_test::Reply wgraj(const std::string& nazwa, const std::string& tresc) {
    const std::string granica = "----granica7MA4YWxk";
    std::string body = "--" + granica + "\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"" + nazwa +
                       "\"\r\nContent-Type: application/pdf\r\n\r\n" + tresc + "\r\n--" + granica + "--\r\n";
    return wyslij("POST", "/api/pliki", body, {{"Content-Type", "multipart/form-data; boundary=" + granica}});
  }
  static Json json(const kalmero_test::Reply& r) { return Json::parse(r.body); }

  kalmero_test::IsolatedProfile profile;
  // Declared after the profile, so it is destroyed first: the server is gone before the profile it
  // works in.
  std::unique_ptr<kalmero_test::Serwer> server;
};

TEST_F(TrasyPlikow, WgranieListaZestawieniePobranieUsuniecie) {
  auto r = wgraj("Zamówienie: 12/2024 – klient „ABC”.pdf", "%PDF-1.4 treść");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json wgrany = json(r)["pliki"][0];
  const std::string id = wgrany["file_id"];
  // The safe name keeps Polish letters, spaces and the en dash. The slash and the closing quote
  // become underscores, while the colon and the opening quote disappear.
  EXPECT_EQ(wgrany["filename"], "Zamówienie 12_2024 – klient ABC_.pdf");
  const fs::path sciezka = tekst::sciezka(wgrany["path"]);
  EXPECT_EQ(sciezka, store::upload_dir() / tekst::sciezka(id + "_Zamówienie 12_2024 – klient ABC_.pdf"));
  EXPECT_EQ(kalmero_test::read_file(sciezka), "%PDF-1.4 treść");
  // The size is in bytes, not letters: "%PDF-1.4 treść" has 14 characters, but ś and ć take two
  // bytes each, which gives the 16 B that the summary shows further down.
  EXPECT_EQ(wgrany["size"], std::string("%PDF-1.4 treść").size());
  EXPECT_EQ(wgrany["meta"]["nazwa_oryginalna"], "Zamówienie: 12/2024 – klient „ABC”.pdf");
  EXPECT_EQ(wgrany["nazwa"], "Zamówienie: 12/2024 – klient „ABC”.pdf");

  r = wyslij("GET", "/api/pliki");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(json(r)["pliki"].size(), 1u);
  EXPECT_EQ(json(r)["pliki"][0]["file_id"], id);

  r = wyslij("POST", "/api/wyniki", Json{{"pliki", {id}}}.dump(), {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string nazwa = json(r)["nazwa"];
  // A name of this form is plain ASCII, which is why it can be put into the URL below without
  // `procenty`, and why both file names in the download header read the same.
  EXPECT_TRUE(std::regex_match(nazwa, std::regex(R"(zestawienie-\d{8}-\d{6}(-\d+)?\.txt)"))) << nazwa;

  r = wyslij("GET", "/api/wyniki");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["wyniki"][0]["nazwa"], nazwa);

  r = wyslij("GET", "/api/wyniki/" + nazwa);
  ASSERT_EQ(r.status, 200);
  // The summary names the file as the user gave it, not by its stored safe name.
  EXPECT_NE(r.body.find("1. Zamówienie: 12/2024 – klient „ABC”.pdf — 16 B"), std::string::npos) << r.body;
  EXPECT_EQ(r.headers["content-disposition"],
            "attachment; filename=\"" + nazwa + "\"; filename*=UTF-8''" + nazwa);

  r = wyslij("DELETE", "/api/pliki/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(fs::exists(sciezka));
  EXPECT_TRUE(json(wyslij("GET", "/api/pliki"))["pliki"].empty());
  // Deleting twice is a user's error with advice, not a silent success and not a server failure.
  r = wyslij("DELETE", "/api/pliki/" + id);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(json(r)["detail"], "Tego pliku nie ma już na liście — odśwież stronę.");
}

// An upload or a result whose file or folder the disk does not sync is never answered for: no
// row, no file, nothing in the lists; a work file or a reserved name a power cut left is no
// result either.
TEST_F(TrasyPlikow, CoNieJestNaDyskuNieJestPotwierdzane) {
  // Uploaded while syncs still work: the refused request for a result needs an existing file to
  // name.
  const std::string id = json(wgraj("a.pdf", "treść"))["pliki"][0]["file_id"];
  struct Odmowa {
    fs::path folder;
    std::function<kalmero_test::Reply()> prosba;
  };
  const std::vector<Odmowa> odmowy = {
      {store::upload_dir(), [&] { return wgraj("b.pdf", "treść"); }},
      {store::output_dir(),
       [&] { return wyslij("POST", "/api/wyniki", Json{{"pliki", {id}}}.dump(), {{"Content-Type", "application/json"}}); }},
  };
  for (const auto& o : odmowy) {
    // Only the sync of the folder itself is refused, since the path must be equal; syncs of files
    // inside it go through. The lambda holds `o` by reference and the refusal stays set until
    // replaced, so it is cleared right after the request, before anything else is asked of the
    // server.
    kalmero_core::platform::testing::set_sync_failure([&](const fs::path& p) { return p == o.folder; });
    const auto r = o.prosba();
    kalmero_core::platform::testing::set_sync_failure({});
    EXPECT_EQ(r.status, 500) << o.folder << r.body;
  }
  EXPECT_EQ(json(wyslij("GET", "/api/pliki"))["razem"], 1);
  // Counts every entry of the folder, hidden ones included, so a work file left by the refused
  // upload would show up here.
  EXPECT_EQ(std::distance(fs::directory_iterator(store::upload_dir()), fs::directory_iterator()), 1) << "a.pdf alone";
  kalmero_test::write_file(store::output_dir() / ".zestawienie-20260101-000000.txt.zapis-0a1b2c", "pół");
  // A result's name reserved (an empty file) and its content never written: a power cut kept
  // the name alone.
  const std::string zarezerwowany = "zestawienie-" + store::unique_stamp("zestawienie-", ".txt") + ".txt";
  // file_size throws when there is no such file, so this line also proves that unique_stamp
  // created the file and did not merely compose a name.
  ASSERT_EQ(fs::file_size(store::output_dir() / zarezerwowany), 0u);
  // This covers three cases at once: the result whose folder sync was refused, the leftover work
  // file and the empty reserved name.
  EXPECT_TRUE(json(wyslij("GET", "/api/wyniki"))["wyniki"].empty());
}

// Pages of the list, newest first, each record with the name as the user gave it.
TEST_F(TrasyPlikow, ListaStronamiZNazwamiJakPodano) {
  const std::vector<std::string> nazwy{"a.pdf", ".ukryty", "Łódź „cennik” — 2 & 🎉.pdf", "d.pdf", "e.pdf"};
  std::vector<std::string> nowsze_najpierw;
  for (std::size_t i = 0; i < nazwy.size(); ++i) {
    const auto r = wgraj(nazwy[i], "x");
    ASSERT_EQ(r.status, 200);
    // Registered a minute apart: the list is ordered by the registration time.
    store::conn([&](store::Connection& c) {
      // The index is pasted in as a single digit, giving 08:00 to 08:04 for the five names; with
      // more than ten names the times would no longer be valid or in order.
      c.exec("UPDATE uploads SET created_at = ? WHERE file_id = ?", "2026-03-12T08:0" + std::to_string(i) + ":00",
             json(r)["pliki"][0]["file_id"].get<std::string>());
    });
    nowsze_najpierw.insert(nowsze_najpierw.begin(), nazwy[i]);
  }
  struct Przypadek {
    std::string zapytanie;
    std::vector<std::string> oczekiwane;
  };
  // A slice of the expected order: `ile` names from position `od`, so n(4, 1) is the oldest,
  // "a.pdf". The two together must not exceed the five names, or the iterators run past the end.
  const auto n = [&](std::size_t od, std::size_t ile) {
    return std::vector<std::string>(nowsze_najpierw.begin() + od, nowsze_najpierw.begin() + od + ile);
  };
  // Numbers out of range are moved to the nearest usable value, not refused: a limit of 0 or -3
  // gives one record, an offset of -1 starts at 0, and a huge limit gives all five. An offset at
  // the end is an empty page, still with status 200.
  for (const auto& p : std::vector<Przypadek>{{"", n(0, 5)},
                                              {"?limit=2", n(0, 2)},
                                              {"?limit=2&offset=2", n(2, 2)},
                                              {"?limit=2&offset=4", n(4, 1)},
                                              {"?offset=5", {}},
                                              {"?limit=0", n(0, 1)},
                                              {"?limit=-3&offset=-1", n(0, 1)},
                                              {"?limit=100000", n(0, 5)}}) {
    const auto r = wyslij("GET", "/api/pliki" + p.zapytanie);
    ASSERT_EQ(r.status, 200) << p.zapytanie;
    const Json j = json(r);
    // `razem` counts the whole list, whatever the page holds, even on the empty page.
    EXPECT_EQ(j["razem"], 5) << p.zapytanie;
    std::vector<std::string> nazwy_strony;
    for (const auto& rekord : j["pliki"]) nazwy_strony.push_back(rekord["nazwa"]);
    EXPECT_EQ(nazwy_strony, p.oczekiwane) << p.zapytanie;
  }
  // Text that is no number is refused, unlike a number out of range.
  EXPECT_EQ(wyslij("GET", "/api/pliki?limit=dwa").status, 422);
}

TEST_F(TrasyPlikow, PobranieZPolskaNazwaIPozaFolderemWynikow) {
  // Written straight into the folder with no request made for it: a download needs only the file
  // to be there.
  kalmero_test::write_file(store::output_dir() / tekst::sciezka("Ulotka Łódź — spad.pdf"), "%PDF");
  auto r = wyslij("GET", "/api/wyniki/" + procenty("Ulotka Łódź — spad.pdf"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "%PDF");
  // The plain `filename` is an ASCII fallback: ó and ź lose their accents, Ł and the dash drop
  // out, and spaces become underscores, hence the double one before "spad". The full name travels
  // percent-encoded in `filename*`.
  EXPECT_EQ(surowy_naglowek(server->port(), "/api/wyniki/" + procenty("Ulotka Łódź — spad.pdf")),
            "attachment; filename=\"Ulotka_odz__spad.pdf\"; "
            "filename*=UTF-8''Ulotka%20%C5%81%C3%B3d%C5%BA%20%E2%80%94%20spad.pdf");

  // The database lies beside the output folder; no name reaches it.
  for (const std::string& cel : {std::string("/api/wyniki/.."), "/api/wyniki/" + procenty("../tampilon.sqlite"),
                                "/api/wyniki/" + procenty("..\\tampilon.sqlite")}) {
    // The separators in the last two names are encoded as %2F and %5C, so they are not separators
    // in the URL and appear only once the name is decoded. The backslash matters on Windows, where
    // it separates folders.
    r = wyslij("GET", cel);
    EXPECT_EQ(r.status, 404) << cel;
    EXPECT_EQ(r.body.find("SQLite format"), std::string::npos);
  }
}

#ifdef _WIN32
// A result another program holds open, shared with nobody: the advice to close it there, with
// its name, not the advice about permissions.
TEST_F(TrasyPlikow, PobranieWynikuOtwartegoWInnymProgramie) {
  const fs::path plik = store::output_dir() / "ulotka.pdf";
  kalmero_test::write_file(plik, "%PDF");
  // The share mode of 0 makes the system refuse every other attempt to open the file until the
  // handle is closed.
  HANDLE h = CreateFileW(plik.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  auto r = wyslij("GET", "/api/wyniki/ulotka.pdf");
  CloseHandle(h);
  EXPECT_EQ(r.status, 500);
  const std::string detail = json(r)["detail"];
  // Only the first line of the message is compared; if there is no line break, find returns npos
  // and substr takes the whole text.
  EXPECT_EQ(detail.substr(0, detail.find('\n')),
            "Plik „ulotka.pdf” jest otwarty w innym programie (np. w Acrobacie albo w podglądzie). Zamknij go tam "
            "i spróbuj jeszcze raz.");
  r = wyslij("GET", "/api/wyniki/ulotka.pdf");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "%PDF");
}
#endif

TEST_F(TrasyPlikow, SprzatanieTrzymaTyleDniIleMowiaUstawienia) {
  auto app = std::make_shared<web::App>();
  kalmero_core::errors::zarejestruj_obsluge_bledow(*app);
  tampilon::dodaj_trasy_ustawien(*app);
  kalmero_test::Serwer ustawienia(app);
  const auto zapisz = [&](const Json& zmiany) {
    return kalmero_test::http("POST", ustawienia.port(), "/api/ustawienia", zmiany.dump(),
                              {{"Content-Type", "application/json"}});
  };
  const auto teraz = std::chrono::system_clock::now();
  // Uploads and results aged 2, 4 and 40 days.
  std::map<int, std::pair<fs::path, fs::path>> pliki;
  for (int dni : {2, 4, 40}) {
    // Sixteen characters, as `zostaly` cuts them from the file name again: fifteen zeros and the
    // last digit of the age. Ages 2, 4 and 40 give 2, 4 and 0; an added age must end in another
    // digit or the ids clash.
    const std::string id = std::string(15, '0') + std::to_string(dni % 10);
    const fs::path wgrany = store::upload_dir() / (id + "_a.pdf"), wynik = store::output_dir() / (id + ".txt");
    for (const auto& p : {wgrany, wynik}) {
      kalmero_test::write_file(p, "x");
      fs::last_write_time(p, std::chrono::file_clock::from_sys(teraz - std::chrono::days(dni)));
    }
    // The row is registered now, whatever the age, so only the file's modification time makes an
    // upload old.
    store::add_upload(id, "a.pdf", wgrany);
    pliki[dni] = {wgrany, wynik};
  }
  // An age counts as kept only when the upload, the result and the database row are all still
  // there. The map is ordered by age, so the list comes out ascending.
  const auto zostaly = [&] {
    std::vector<int> out;
    for (const auto& [dni, p] : pliki)
      if (fs::exists(p.first) && fs::exists(p.second) && store::get_upload(p.first.filename().string().substr(0, 16)))
        out.push_back(dni);
    return out;
  };

  tampilon::sprzataj_teraz();  // the default: 30 days
  EXPECT_EQ(zostaly(), (std::vector<int>{2, 4}));

  // Values that are not a whole number of days in range are refused, and stored ones are not used.
  for (const Json& zla : {Json(0), Json(-3), Json(2.5), Json("dużo"), Json(100000), Json(nullptr)}) {
    auto r = zapisz({{"dni_przechowywania", zla}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422) << zla;
    EXPECT_EQ(Json::parse(r->body)["detail"], "Liczba dni przechowywania musi być liczbą całkowitą od 1 do 3650.");
  }
  store::update_settings(Json::object(), {{"dni_przechowywania", 1}}, std::vector<std::string>{"dni_przechowywania"});
  // Written past the route, which would refuse it. Had this write not landed, the 1 stored just
  // before would be read back; 30 shows that the bad value is there and the default is used
  // instead.
  store::update_settings(Json::object(), {{"dni_przechowywania", "zły"}}, std::vector<std::string>{"dni_przechowywania"});
  EXPECT_EQ(tampilon::dni_przechowywania(), 30);

  auto r = zapisz({{"dni_przechowywania", 3}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(tampilon::dni_przechowywania(), 3);
  tampilon::sprzataj_teraz();
  // With three days kept, the files aged 4 days go and those aged 2 stay.
  EXPECT_EQ(zostaly(), (std::vector<int>{2}));
}

TEST_F(TrasyPlikow, BledyUzytkownikaPoPolsku) {
  // A well-formed form with a field but no file part, so the refusal is about the missing file and
  // not about a broken body.
  const std::string bez_pliku = "--x\r\nContent-Disposition: form-data; name=\"inne\"\r\n\r\n1\r\n--x--\r\n";
  auto r = wyslij("POST", "/api/pliki", bez_pliku, {{"Content-Type", "multipart/form-data; boundary=x"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(json(r)["detail"], "Nie wybrano żadnego pliku do wgrania.");
  r = wyslij("POST", "/api/wyniki", R"({"pliki": []})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(json(r)["detail"], "Zaznacz co najmniej jeden plik do zestawienia.");
  r = wyslij("POST", "/api/wyniki", R"({"pliki": ["nie-ma"]})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(json(r)["detail"], "Jednego z zaznaczonych plików nie ma już na liście — odśwież stronę.");
  // The refused requests must not leave even an empty reserved name behind.
  EXPECT_TRUE(fs::is_empty(store::output_dir()));
}

}  // namespace
