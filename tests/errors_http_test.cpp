// The HTTP error layer against a real server on 127.0.0.1: every failure becomes a Polish
// answer, marked answers have their record in the log under the same mark, and the
// window-error route writes at most 20 records a minute.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <regex>
#include <thread>

#include "support/serwer.hpp"
#include "kalmero_core/errors/http.hpp"
#include "kalmero_core/errors/obsluga_bledow.hpp"
#include "kalmero_core/platform.hpp"

namespace errors = kalmero_core::errors;
namespace web = kalmero_core::web;
using kalmero_core::Json;
using web::Request;
using web::Response;

namespace {

const std::string NIEZNANA_FUNKCJA =
    "Program nie zna tej funkcji — najczęściej to okno jest nowsze niż działający program. Zamknij program "
    "całkowicie, uruchom go ponownie i odśwież okno.";
const std::string POWTARZA_SIE = "Jeśli to się powtarza, napisz do nas i podaj znak błędu: ";
const std::string NIE_POMOZE = "Jeśli to nie pomoże, napisz do nas i podaj znak błędu: ";
// This path only has to appear in the answers' "Log:" line. The records themselves are read from
// the captured stderr, so no test opens this file.
const std::string LOG = "/tmp/profil/Tampilon.log";

// Builds an app with one route for each kind of failure and then puts the error layer on it. The
// caller chooses what differs between tests: the status given to user errors, where the log path
// comes from, and the clock that the per-minute limits read.
std::shared_ptr<web::App> aplikacja(int kod_uzytkownika, errors::SciezkaLogu sciezka_logu,
                                    errors::detail::Zegar zegar) {
  auto app = std::make_shared<web::App>();
  app->get("/tylko-get", [](const Request&) { return Response::json(Json{{"ok", true}}); });
  app->get("/http/angielski", [](const Request&) -> Response {
    throw web::HttpException(400, "could not convert string to float");
  });
  app->get("/http/polski", [](const Request&) -> Response { throw web::HttpException(400, "Podaj liczbę stron."); });
  // The detail holds words of a library message, but inside an object. Only text details are
  // judged foreign, so this one has to come back unchanged.
  app->get("/http/obiekt", [](const Request&) -> Response {
    throw web::HttpException(400, Json{{"pole", "file not found"}});
  });
  app->get("/uzytkownik", [](const Request&) -> Response { throw errors::UserError("Wybierz plik PDF."); });
  app->get("/skladnik", [](const Request&) -> Response {
    throw errors::DependencyMissing("Tesseract jest niedostępny.");
  });
  app->post("/walidacja", [](const Request&) { return Response::json(Json{{"ok", true}}); },
            {web::body_field("file_id", web::Kind::integer), web::query_param("page", web::Kind::integer)});
  // Raises a validation failure by hand to cover places that a real request would rarely give: the
  // body as a whole, a field whose place ends in "path", and an index inside a list.
  app->get("/walidacja/miejsca", [](const Request&) -> Response {
    throw web::RequestValidationError({{"json_invalid", Json::array({"body"}), "JSON decode error", "{"},
                                       {"string_type", Json::array({"body", "opcje", "path"}), "bad", 1},
                                       {"missing", Json::array({"body", "strony", 2}), "Field required", nullptr}});
  });
  app->get("/dysk", [](const Request&) -> Response {
    // /dev/full refuses every write with ENOSPC.
    const int fd = ::open("/dev/full", O_WRONLY);
    const bool zapisano = fd >= 0 && ::write(fd, "x", 1) == 1;
    // errno is read before close, which may overwrite it. If open failed, the && above skipped the
    // write, and errno still tells why open failed.
    const int numer = errno;
    if (fd >= 0) ::close(fd);
    if (!zapisano) throw errors::BladSystemu(numer, "/dev/full");
    return Response::json(Json{{"ok", true}});
  });
  // Nothing touches the disk: the exception is made by hand, so the refusal looks the same on
  // every system and for every user, root included.
  app->get("/zapis", [](const Request&) -> Response {
    throw std::filesystem::filesystem_error("cannot open", "/dane/wyniki/ulotka.pdf",
                                            std::make_error_code(std::errc::permission_denied));
  });
  app->get("/dzielenie", [](const Request&) -> Response {
    try {
      throw std::domain_error("division by zero");
    } catch (...) {
      // throw_with_nested stores the exception being handled at that moment, so it has to be
      // called inside the catch block. Outside it there would be no inner failure for the trace to
      // show.
      std::throw_with_nested(std::runtime_error("cannot compute the imposition"));
    }
  });
  // An int is not a std::exception, so there is no what() to read. The layer still has to answer
  // and leave a record.
  app->get("/nie-std", [](const Request&) -> Response { throw 42; });
  errors::detail::zarejestruj_obsluge_bledow(*app, std::move(sciezka_logu), kod_uzytkownika, std::move(zegar));
  return app;
}

// A body that is not JSON becomes a null value, so a wrong answer shows up as a failed comparison
// and not as a parse error inside the helper.
Json cialo(const kalmero_test::Reply& r) { return kalmero_core::parse_json(r.body).value_or(Json()); }

bool znak_poprawny(const Json& znak) {
  // The type is checked first because get<std::string>() throws on any other type. regex_match
  // covers the whole string: exactly eight lower-case hex digits, nothing before or after.
  return znak.is_string() && std::regex_match(znak.get<std::string>(), std::regex("[0-9a-f]{8}"));
}

// The order of the members matters. The capture and the clock exist before the server starts and,
// since members are destroyed in reverse order, they outlive it. The server's clock function reads
// teraz through this, so the server must go first.
class WarstwaBledow : public ::testing::Test {
 protected:
  kalmero_test::PrzechwytStderr log;
  // Seconds on a clock that moves only when a test moves it, so a minute passes without waiting.
  // It is atomic because the server reads it while answering, and the test thread writes it.
  std::atomic<double> teraz{1000};
  kalmero_test::Serwer serwer{aplikacja(422, LOG, [this] { return teraz.load(); })};

  kalmero_test::Reply zadanie(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = kalmero_test::http(method, serwer.port(), target, body, {{"Content-Type", "application/json"}});
    // An ASSERT cannot be used in a function that returns a value, so a missing answer is thrown
    // instead and ends the test here, before an empty reply is read.
    if (!r) throw std::runtime_error("no answer to " + target);
    return *r;
  }

  // The answer's mark, checked for form, and its record in the log.
  std::string rekord_znaku(const Json& odpowiedz) {
    EXPECT_TRUE(znak_poprawny(odpowiedz["error_id"])) << odpowiedz.dump();
    const std::string r = log.rekord(odpowiedz.value("error_id", ""));
    EXPECT_FALSE(r.empty()) << log.tekst();
    return r;
  }

  // Counts by the fixed start of a window report. The leading "] " is the end of the mark, so the
  // phrase is counted only where it opens a record.
  int rekordy_okna() { return log.ile("] błąd w oknie programu ("); }
};

TEST_F(WarstwaBledow, WindowReportIsCutAndLogged) {
  // The trace sent is "ż" and 5000 times "x". The record keeps "ż" and 3999 of them: 4000
  // characters but 4001 bytes, so this limit counts characters, not bytes.
  const std::string slad(5000, 'x');
  const auto r = zadanie("POST", "/api/blad-okna",
                         kalmero_core::dump_json({{"rodzaj", "TypeError"},
                                         {"komunikat", "pierwsza\r\ndruga"},
                                         {"adres", "http://127.0.0.1/#pliki"},
                                         {"slad", "ż" + slad}}));
  EXPECT_EQ(r.status, 200);
  const Json j = cialo(r);
  EXPECT_EQ(j.size(), 1u);
  // The line break inside the message does not start a line of its own in the log: "\r" becomes a
  // space and the text after "\n" is indented by two spaces. Client text therefore cannot pass for
  // the start of another record.
  EXPECT_EQ(rekord_znaku(j), "[" + j["error_id"].get<std::string>() +
                                 "] błąd w oknie programu (TypeError): pierwsza \n  druga\n  widok: "
                                 "http://127.0.0.1/#pliki\n  ślad:\n  ż" + slad.substr(0, 3999));

  // A list, text that is not JSON and an empty body are accepted as well. The answer is still 200
  // with a mark, and the record has the usual layout with every field empty.
  for (const std::string body : {"[1, 2]", "nie json", ""}) {
    const auto r2 = zadanie("POST", "/api/blad-okna", body);
    EXPECT_EQ(r2.status, 200) << body;
    const Json j2 = cialo(r2);
    EXPECT_EQ(rekord_znaku(j2), "[" + j2["error_id"].get<std::string>() +
                                    "] błąd w oknie programu (): \n  widok: \n  ślad:\n")
        << body;
  }
}

TEST_F(WarstwaBledow, AtMostTwentyWindowReportsPerMinute) {
  const std::string raport = kalmero_core::dump_json({{"komunikat", "x"}});
  // The clock stands at 1000 for all of these, so they fall into one window and fill it exactly.
  for (int i = 0; i < 20; ++i) zadanie("POST", "/api/blad-okna", raport);
  EXPECT_EQ(rekordy_okna(), 20);

  const auto r21 = zadanie("POST", "/api/blad-okna", raport);
  EXPECT_EQ(r21.status, 200);
  EXPECT_TRUE(znak_poprawny(cialo(r21)["error_id"]));
  // Beyond the limit only the record is dropped. The page still gets 200 and a well-formed mark,
  // but a search of the log for that mark finds nothing.
  EXPECT_EQ(log.rekord(cialo(r21)["error_id"]), "");
  teraz = teraz + 60;  // exactly 60 s later: still the same window
  zadanie("POST", "/api/blad-okna", raport);
  EXPECT_EQ(rekordy_okna(), 20);

  teraz = teraz + 1;  // more than 60 s since the window began
  const auto pozniej = zadanie("POST", "/api/blad-okna", raport);
  EXPECT_NE(log.rekord(cialo(pozniej)["error_id"]), "");
  EXPECT_EQ(rekordy_okna(), 21);
}

// The limit has to hold when requests arrive at the same time: 6 clients send 15 reports each, 90
// in all, while the clock stands still. All 90 are answered and exactly 20 are written, so
// counting and writing may not race.
TEST_F(WarstwaBledow, FloodFromManyClientsWritesTwentyRecords) {
  const std::string raport = kalmero_core::dump_json({{"komunikat", "powódź"}});
  std::vector<std::thread> klienci;
  std::atomic<int> odpowiedzi{0};
  for (int k = 0; k < 6; ++k)
    klienci.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto r = kalmero_test::http("POST", serwer.port(), "/api/blad-okna", raport);
        // The threads only count good answers. The checks run on the test thread after every
        // client has been joined, when the total is final.
        if (r && r->status == 200) ++odpowiedzi;
      }
    });
  for (auto& k : klienci) k.join();
  EXPECT_EQ(odpowiedzi.load(), 90);
  EXPECT_EQ(rekordy_okna(), 20);
}

TEST_F(WarstwaBledow, UnknownPathAndMethodGetOurText) {
  const auto r404 = zadanie("GET", "/nie-ma?x=1");
  EXPECT_EQ(r404.status, 404);
  const Json j404 = cialo(r404);
  const std::string znak404 = j404["error_id"];
  EXPECT_EQ(j404["detail"], NIEZNANA_FUNKCJA + "\n\n" + POWTARZA_SIE + znak404);
  // The record keeps the library's own "Not Found", which the user no longer sees, and gives the
  // path without its query: "?x=1" is gone.
  EXPECT_EQ(rekord_znaku(j404),
            "[" + znak404 + "] komunikat biblioteki zamiast naszego przy GET /nie-ma (HTTP 404): Not Found");

  const auto r405 = zadanie("POST", "/tylko-get");
  EXPECT_EQ(r405.status, 405);
  const Json j405 = cialo(r405);
  EXPECT_EQ(j405["detail"], NIEZNANA_FUNKCJA + "\n\n" + POWTARZA_SIE + j405["error_id"].get<std::string>());
  // Replacing the text must not lose the headers of the original answer: a 405 still lists the
  // allowed methods.
  EXPECT_NE(r405.headers.at("allow").find("GET"), std::string::npos);
  EXPECT_NE(rekord_znaku(j405).find("przy POST /tylko-get (HTTP 405): Method Not Allowed"), std::string::npos);
}

TEST_F(WarstwaBledow, OnlyForeignHttpDetailsAreReplaced) {
  const auto angielski = zadanie("GET", "/http/angielski");
  EXPECT_EQ(angielski.status, 400);
  const Json j = cialo(angielski);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The same test is used for texts and records further down.
  EXPECT_EQ(j["detail"].get<std::string>().rfind("Nie udało się wykonać tej operacji:", 0), 0u);
  EXPECT_NE(rekord_znaku(j).find("(HTTP 400): could not convert string to float"), std::string::npos);

  const auto przed = log.tekst();
  const auto polski = zadanie("GET", "/http/polski");
  EXPECT_EQ(polski.status, 400);
  EXPECT_EQ(cialo(polski), (Json{{"detail", "Podaj liczbę stron."}}));
  const auto obiekt = zadanie("GET", "/http/obiekt");
  EXPECT_EQ(obiekt.status, 400);
  EXPECT_EQ(cialo(obiekt), (Json{{"detail", {{"pole", "file not found"}}}}));
  // Details that pass unchanged leave no trace: the log is the same, to the byte, as before the
  // two requests.
  EXPECT_EQ(log.tekst(), przed);
}

// Unknown paths, the server's refusals and foreign requests can come from any program or web
// page: at most 20 of their records a minute, in a window of their own, and the next record
// written says how many were left out. Every answer still carries its mark.
TEST_F(WarstwaBledow, RecordsOfRequestsFromOutsideAtMostTwentyPerMinute) {
  const auto nieznana = [&](const std::string& cel) {
    const auto r = zadanie("GET", cel);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(znak_poprawny(cialo(r)["error_id"]));
    return cialo(r).value("error_id", "");
  };
  // The route exists and the method is right. Only the Host header, which names another site,
  // makes the server refuse the request with 403.
  const auto obca = [&] {
    const auto r = kalmero_test::http("GET", serwer.port(), "/tylko-get", "", {{"Host", "evil.example"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_TRUE(znak_poprawny(cialo(*r)["error_id"]));
  };
  // ponad_limit is how many records a turn leaves out, and linia is the sentence that must report
  // them. The numbers cover the Polish plural forms: 1 wpis, 2 and 22 wpisy, 5 and 12 wpisów.
  struct Przypadek {
    int ponad_limit;
    std::string linia;
  };
  int linie_pominietych = 0;
  for (const auto& [ponad, linia] : {Przypadek{5, "pominięto 5 podobnych wpisów (najwyżej 20 na minutę)"},
                                     Przypadek{1, "pominięto 1 podobny wpis (najwyżej 20 na minutę)"},
                                     Przypadek{2, "pominięto 2 podobne wpisy (najwyżej 20 na minutę)"},
                                     Przypadek{12, "pominięto 12 podobnych wpisów (najwyżej 20 na minutę)"},
                                     Przypadek{22, "pominięto 22 podobne wpisy (najwyżej 20 na minutę)"}}) {
    SCOPED_TRACE(linia);
    // Each turn needs a fresh window. The previous turn ended with a record that opened one, so 61
    // s later that window is over. In the first turn the clock goes from 1000 to 1061.
    teraz = teraz + 61;
    const auto rekordy = [&] {
      return log.ile("] komunikat biblioteki zamiast naszego") + log.ile("] odrzucone żądanie spoza programu");
    };
    const int przed = rekordy();
    // Every third request is a foreign one and the rest ask for unknown paths, so both kinds share
    // one limit. With ponad = 5 this sends 24 requests: 20 are written and 4 left out. The request
    // after the clock moves is the fifth.
    for (int i = 0; i < 20 + ponad - 1; ++i) i % 3 ? (void)nieznana("/nie-ma-" + std::to_string(i)) : obca();
    teraz = teraz + 60;  // still the same window: left out too
    nieznana("/nadal-ta-sama-minuta");
    EXPECT_EQ(rekordy(), przed + 20);
    // Leaving records out writes nothing by itself. The sentence about them waits for the next
    // record that is written, so the count has not changed yet.
    EXPECT_EQ(log.ile("pominięto"), linie_pominietych);
    // The window reports keep a window of their own.
    const int okna = rekordy_okna();
    zadanie("POST", "/api/blad-okna", "{}");
    EXPECT_EQ(rekordy_okna(), okna + 1);

    teraz = teraz + 1;
    const std::string znak = nieznana("/nastepna-minuta");
    // 61 s after the window began the next record is written again. The sentence has to stand on
    // the line directly before it, with the right number and plural form.
    EXPECT_NE(log.tekst().find("\n" + linia + "\n[" + znak +
                               "] komunikat biblioteki zamiast naszego przy GET /nastepna-minuta (HTTP 404)"),
              std::string::npos)
        << log.tekst();
    EXPECT_EQ(log.ile("pominięto"), ++linie_pominietych);
  }
}

// Text a request brings stands in a record with at most 1 KiB, a character or an escape
// never cut; the answer is the same as for any other such request.
TEST_F(WarstwaBledow, RequestTextInRecordsIsKeptToOneKibibyte) {
  struct Przypadek {
    std::string cel, w_rekordzie;
  };
  const std::string a1021(1021, 'a');
  // The limit is 1024 bytes, the leading "/" included. "/" with 1021 letters takes 1022, so "ż" (2
  // bytes) just fits. After one more "b" it would reach 1025, and the four characters of "\x01"
  // would reach 1026. In the last case 1001 + 4 = 1005, so nothing is cut and no "…" is added.
  for (const auto& [cel, w_rekordzie] :
       {Przypadek{"/" + std::string(7000, 'a'), "/" + std::string(1023, 'a') + "…"},
        Przypadek{"/" + a1021 + "%C5%BCb", "/" + a1021 + "ż…"},        // "ż" takes the last two bytes
        Przypadek{"/" + a1021 + "b%C5%BC", "/" + a1021 + "b…"},        // it would take one too many
        Przypadek{"/" + a1021 + "%01", "/" + a1021 + "…"},             // as would its escape "\x01"
        Przypadek{"/" + std::string(1000, 'a') + "%01", "/" + std::string(1000, 'a') + "\\x01"}}) {
    const auto r = zadanie("GET", cel);
    EXPECT_EQ(r.status, 404);
    const Json j = cialo(r);
    EXPECT_EQ(j["detail"], NIEZNANA_FUNKCJA + "\n\n" + POWTARZA_SIE + j["error_id"].get<std::string>());
    EXPECT_EQ(rekord_znaku(j), "[" + j["error_id"].get<std::string>() + "] komunikat biblioteki zamiast naszego przy GET " +
                                   w_rekordzie + " (HTTP 404): Not Found")
        << cel.size();
  }
  // Host (3000 bytes) and Origin (2007 with its scheme) are each cut to 1024 bytes on their own,
  // so a long one takes no room from the other. Sec-Fetch-Site was not sent and stays empty.
  const std::string host(3000, 'h'), origin = "http://" + std::string(2000, 'o');
  const auto r = kalmero_test::http("POST", serwer.port(), "/tylko-get", "{}", {{"Host", host}, {"Origin", origin}});
  ASSERT_TRUE(r);
  // The path allows only GET, yet the POST gets 403 and not 405: a foreign request is refused
  // before its method matters.
  EXPECT_EQ(r->status, 403);
  const Json j = cialo(*r);
  EXPECT_EQ(rekord_znaku(j), "[" + j["error_id"].get<std::string>() +
                                 "] odrzucone żądanie spoza programu przy POST /tylko-get (Host: " + host.substr(0, 1024) +
                                 "…, Origin: " + origin.substr(0, 1024) + "…, Sec-Fetch-Site: )");
}

TEST_F(WarstwaBledow, UserErrorGetsItsSentenceAlone) {
  // A second server, differing from the fixture's in the status for user errors (400 instead of
  // 422) and in its clock, shows that the status comes from the registration. A missing component
  // follows the same setting.
  kalmero_test::Serwer inny(aplikacja(400, LOG, errors::detail::zegar_monotoniczny));
  const auto przed = log.tekst();
  for (const std::string sciezka : {"/uzytkownik", "/skladnik"}) {
    const auto domyslny = zadanie("GET", sciezka);
    EXPECT_EQ(domyslny.status, 422);
    EXPECT_FALSE(cialo(domyslny).contains("error_id"));
    const auto r = kalmero_test::http("GET", inny.port(), sciezka);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(cialo(*r).size(), 1u);
  }
  EXPECT_EQ(cialo(zadanie("GET", "/uzytkownik")), (Json{{"detail", "Wybierz plik PDF."}}));
  // A user error is an expected outcome, not a failure of the program: it has no mark in the
  // answer and adds nothing to the log.
  EXPECT_EQ(log.tekst(), przed);
}

TEST_F(WarstwaBledow, ValidationNamesTheFields) {
  // The body lacks file_id, and page comes twice with values that are not integers. The answer
  // still names page only once.
  const auto r = zadanie("POST", "/walidacja?page=abc&page=def", "{}");
  EXPECT_EQ(r.status, 422);
  const Json j = cialo(r);
  const std::string detail = j["detail"];
  const std::string znak = j["error_id"];
  EXPECT_EQ(detail,
            "Program wysłał żądanie, którego nie umiem przyjąć (brakuje: file_id; niewłaściwa postać: page).\n\n"
            "Najczęściej znaczy to, że to okno jest starsze niż sam program — odśwież je (Ctrl+R, na Macu Cmd+R) "
            "i spróbuj ponownie.\n" +
                POWTARZA_SIE + znak + "\nLog: " + LOG);
  const std::string rekord = rekord_znaku(j);
  EXPECT_EQ(rekord.rfind("[" + znak + "] żądanie nie przeszło walidacji przy POST /walidacja: ", 0), 0u);
  EXPECT_NE(rekord.find("file_id"), std::string::npos);
  EXPECT_NE(rekord.find("abc"), std::string::npos);

  const Json miejsca = cialo(zadanie("GET", "/walidacja/miejsca"));
  // Only the first line is compared, because the mark further down changes with each answer.
  // Missing fields come first. The leading "body" is dropped, parts are joined with dots
  // ("strony.2"), a place with nothing left becomes "?", and the "path" after "opcje" is not
  // shown.
  EXPECT_EQ(miejsca["detail"].get<std::string>().substr(0, miejsca["detail"].get<std::string>().find('\n')),
            "Program wysłał żądanie, którego nie umiem przyjąć (brakuje: strony.2; niewłaściwa postać: ?, opcje).");
}

TEST_F(WarstwaBledow, SystemFailuresGetAdvice) {
  const auto dysk = zadanie("GET", "/dysk");
  EXPECT_EQ(dysk.status, 507);
  const Json jd = cialo(dysk);
  // The advice names the folder of the failed path, so "/dev/full" gives "/dev". Texts with advice
  // of their own end with NIE_POMOZE, the others with POWTARZA_SIE.
  EXPECT_EQ(jd["detail"],
            "Na dysku zabrakło miejsca (/dev). Zwolnij miejsce — np. usuń stare pliki wynikowe albo kopie zapasowe — "
            "i wykonaj operację jeszcze raz. Ponowienie bez tego nic nie da.\n\n" +
                NIE_POMOZE + jd["error_id"].get<std::string>() + "\nLog: " + LOG);
  EXPECT_NE(rekord_znaku(jd).find("kalmero_core::errors::BladSystemu"), std::string::npos);

  const auto zapis = zadanie("GET", "/zapis");
  EXPECT_EQ(zapis.status, 500);
  const Json jz = cialo(zapis);
  // Windows adds a word on files held open by other programs.
  const std::string windows = kalmero_core::platform::system() == kalmero_core::platform::System::windows
                                  ? " Jeśli plik jest otwarty w innym programie (np. w Acrobacie), zamknij go tam."
                                  : "";
  EXPECT_EQ(jz["detail"].get<std::string>().rfind(
                "Program nie ma uprawnień do zapisu w tym miejscu (/dane/wyniki). Sprawdź uprawnienia folderu albo "
                "wskaż w Ustawieniach inny folder." + windows + "\n\n" + NIE_POMOZE,
                0),
            0u);
  EXPECT_NE(rekord_znaku(jz).find("nieobsłużony błąd przy GET /zapis"), std::string::npos);
}

TEST_F(WarstwaBledow, PlainFailureGetsGenericTextAndTrace) {
  const auto r = zadanie("GET", "/dzielenie?x=1");
  EXPECT_EQ(r.status, 500);
  const Json j = cialo(r);
  const std::string znak = j["error_id"];
  EXPECT_EQ(j["detail"],
            "Coś poszło nie tak przy wykonywaniu tej operacji. Program działa dalej — spróbuj ponownie.\n\n" +
                POWTARZA_SIE + znak + "\nLog: " + LOG);
  // The trace: the failure's type and message, then the failure nested in it.
  const std::string rekord = rekord_znaku(j);
  EXPECT_EQ(rekord.rfind("[" + znak + "] nieobsłużony błąd przy GET /dzielenie\n  ", 0), 0u) << rekord;
  // throw_with_nested throws a type of the library's own that derives from runtime_error, and its
  // printed name differs between compilers. The ".*" lets the rest of that name through.
  EXPECT_TRUE(std::regex_search(rekord, std::regex("runtime_error.*: cannot compute the imposition\n"))) << rekord;
  EXPECT_TRUE(rekord.ends_with("\n  spowodowany przez std::domain_error: division by zero")) << rekord;

  const auto nie_std = zadanie("GET", "/nie-std");
  EXPECT_EQ(nie_std.status, 500);
  EXPECT_NE(rekord_znaku(cialo(nie_std)), "");
}

TEST(WarstwaBledowLog, FailingLogPathLeavesTheLogLineOut) {
  kalmero_test::PrzechwytStderr log;
  // The function that gives the log path throws while an error is already being answered. That
  // second failure must not replace the answer: it is still the 500 text, and only its "Log:" line
  // is gone, so the line with the mark comes last.
  kalmero_test::Serwer serwer(aplikacja(
      422, std::function<std::string()>([]() -> std::string { throw std::runtime_error("no profile"); }),
      errors::detail::zegar_monotoniczny));
  const auto r = kalmero_test::http("GET", serwer.port(), "/dzielenie");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  const std::string detail = cialo(*r)["detail"];
  EXPECT_EQ(detail.substr(detail.rfind('\n') + 1), POWTARZA_SIE + cialo(*r)["error_id"].get<std::string>());
}

}  // namespace
