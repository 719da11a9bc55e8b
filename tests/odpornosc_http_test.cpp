// The local server under hostile and large input, on a real server with the application's
// routes and the error layer: every request gets a Polish answer, nothing it sends can crash,
// starve or exhaust the server, and a body that breaks off leaves nothing behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kalmero_core/errors/http.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/web/multipart.hpp"
#include "narzedzia/tampilon/app/app.hpp"
#include "support/serwer.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
namespace web = kalmero_core::web;
namespace errors = kalmero_core::errors;
using kalmero_core::Json;
using namespace std::chrono_literals;

// A connected socket to 127.0.0.1:port with a receive time-out; -1 when refused.
int polacz(int port, std::chrono::milliseconds czas = 10s) {
  // Close-on-exec keeps the socket out of the programs that a test starts, where an inherited copy
  // would hold the connection open.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // timeval wants whole seconds and a rest in microseconds: 1500 ms becomes 1 s and 500,000 µs.
  // Without this limit a server that stays silent would hang the test in recv.
  timeval tv{static_cast<time_t>(czas.count() / 1000), static_cast<suseconds_t>((czas.count() % 1000) * 1000)};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends all of `dane`, or returns false once the peer no longer takes it. A send may accept only a
// part, so the sent prefix is cut off and the rest tried again.
bool wyslij(int s, std::string_view dane) {
  while (!dane.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE it would
    // otherwise raise ends the process by default, and several tests expect the server to close
    // first.
    const ssize_t n = ::send(s, dane.data(), dane.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    dane.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Surowa {
  int status = 0;
  std::string naglowki;  // as sent, lower case
  std::string cialo;
};

// Reads one answer: its header, then as many body bytes as Content-Length says.
std::optional<Surowa> odbierz(int s) {
  std::string dane;
  char buf[65536];
  size_t koniec;
  // The header may arrive in several pieces, so the search runs over all that was collected. A
  // close, an error or a time-out before the blank line means no answer at all.
  while ((koniec = dane.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    dane.append(buf, static_cast<size_t>(n));
  }
  Surowa r;
  // The status line starts with `HTTP/1.1 `, nine characters, so `HTTP/1.1 404` gives 404;
  // `HTTP/1.0 ` has the same length.
  r.status = std::stoi(dane.substr(9, 3));
  r.naglowki = dane.substr(0, koniec);
  for (auto& c : r.naglowki) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.cialo = dane.substr(koniec + 4);
  const auto cl = r.naglowki.find("content-length: ");
  // `content-length: ` is sixteen characters long and stoul stops at the line break. Without the
  // field the wanted length is 0, so only body bytes that came with the header are returned.
  const size_t dlugosc = cl == std::string::npos ? 0 : std::stoul(r.naglowki.substr(cl + 16));
  while (r.cialo.size() < dlugosc) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.cialo.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// One raw request on a new connection.
std::optional<Surowa> surowe(int port, const std::string& zadanie) {
  const int s = polacz(port);
  if (s < 0) return std::nullopt;
  std::optional<Surowa> r;
  if (wyslij(s, zadanie)) r = odbierz(s);
  ::close(s);
  return r;
}

// Arrays nested `glebokosc` deep: 3 gives `[[[]]]`. It is valid JSON, so a parser has to deal with
// its depth, not with a syntax error.
std::string glebokie(int glebokosc) { return std::string(glebokosc, '[') + std::string(glebokosc, ']'); }

// Builds a request with a matching Content-Length, except when the body is empty and `naglowki`
// already names a length. That exception lets a test announce 104857600 bytes and send none, or
// give two lengths that disagree. Connection: close asks the server to end the connection after
// the answer.
std::string zadanie(const std::string& metoda, const std::string& cel, const std::string& cialo = "",
                    const std::string& naglowki = "", const std::string& host = "127.0.0.1") {
  return metoda + " " + cel + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + naglowki +
         (cialo.empty() && naglowki.find("Content-Length") != std::string::npos
              ? ""
              : "Content-Length: " + std::to_string(cialo.size()) + "\r\n") +
         "\r\n" + cialo;
}

const std::string GRANICA = "----granicaXyZ";

// One file part framed for GRANICA: each delimiter in the body has two hyphens before the
// boundary, and the closing one two more after it. The Content-Type field of the request names the
// bare boundary.
std::string formularz(const std::string& nazwa, const std::string& tresc) {
  return "--" + GRANICA + "\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"" + nazwa +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + tresc + "\r\n--" + GRANICA + "--\r\n";
}

// A refusal as the user reads it: `status`, a JSON body whose `detail` is a Polish sentence
// (no English reason phrase), with an error mark only for what was not foreseen.
kalmero_core::Json polska_odmowa(const Surowa& r, int status, bool znak) {
  EXPECT_EQ(r.status, status);
  const auto j = kalmero_core::parse_json(r.cialo).value_or(Json());
  EXPECT_TRUE(j.is_object()) << r.cialo;
  if (!j.is_object()) return Json::object();
  const std::string detail = j.value("detail", "");
  EXPECT_FALSE(detail.empty());
  EXPECT_FALSE(errors::wyglada_na_obcy(detail)) << detail;
  for (const char* angielski : {"Bad Request", "Forbidden", "Too Large", "Not Found", "Method Not Allowed", "Payload"})
    EXPECT_EQ(detail.find(angielski), std::string::npos) << detail;
  // This is an equality, so a foreseen refusal must carry no mark, just as an unforeseen one must
  // have it.
  EXPECT_EQ(j.contains("error_id"), znak) << r.cialo;
  return j;
}

class Odpornosc : public ::testing::Test {
 protected:
  // Each test starts the server itself: the full-disk one must first be alone in its process.
  void uruchom() {
    // The product comes before the store, whose folders depend on it, and the whole application is
    // assembled before the server starts on it. A test that changes `czasy` or the environment has
    // to do so before calling uruchom().
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
    store::init();
    auto app = std::make_shared<web::App>();
    app->get("/api/health", [](const web::Request&) { return web::Response::json({{"ok", true}}); });
    // A download whose file is gone by the time it is sent.
    app->get("/api/brak-pliku", [this](const web::Request&) {
      web::Response r = web::Response::send_file(profile.root() / "nie-ma.txt");
      // The download headers are set although the file is missing, so that a test can check that
      // they do not survive into the error answer.
      for (const auto& [k, v] : errors::naglowek_pobierania("nie-ma.txt")) r.headers.set(k, v);
      return r;
    });
    // A route that takes longer than the wait for a request's header.
    app->get("/api/wolna", [this](const web::Request&) {
      std::this_thread::sleep_for(czasy.naglowki * 2);
      return web::Response::json({{"ok", true}});
    });
    errors::zarejestruj_obsluge_bledow(*app);
    tampilon::dodaj_trasy_ustawien(*app);
    tampilon::dodaj_trasy_plikow(*app);
    kalmero_test::write_file(profile.root() / "static" / "index.html", "<p>okno</p>");
    // Mounted on "/" after the routes above, so that it takes only the paths they leave.
    app->mount_static("/", profile.root() / "static");
    server = std::make_unique<kalmero_test::Serwer>(app, "127.0.0.1", czasy);
  }

  // False on a time-out as well as on a wrong status: `czas` is the limit in seconds, so the check
  // also covers how promptly the server answers.
  bool zdrowy(double czas = 1.0) {
    const auto r = web::_lokalnie("GET", "127.0.0.1", server->port(), "/api/health", czas);
    return r && r->status == 200;
  }

  std::vector<std::string> pliki_wgrane() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store::upload_dir(), ec)) out.push_back(e.path().filename().string());
    return out;
  }

  size_t wiersze_wgranych() { return store::list_uploads().size(); }

  web::Czasy czasy;
  kalmero_test::PrzechwytStderr log;
  kalmero_test::IsolatedProfile profile;
  // Declared last, so the server is destroyed before the profile folder and the log capture that
  // its handlers and error records use.
  std::unique_ptr<kalmero_test::Serwer> server;
};

TEST_F(Odpornosc, HostileRequestsGetAPolishAnswerAndTheServerLivesOn) {
  uruchom();
  const std::string duzy(2 << 20, ' ');
  const std::string glebia = glebokie(100'000);
  struct Przypadek {
    std::string opis, zadanie;
    int status;
    bool znak;  // a mark (and its record) for what was not foreseen
  };
  // The rows that announce 100 MB send no body, so the refusal must come from the header alone;
  // waiting for the body would end in a time-out with no answer. The NUL row passes its length,
  // 11, because a string built from a bare literal would stop at the NUL after `{}`.
  const std::vector<Przypadek> przypadki = {
      {"deep JSON, results", zadanie("POST", "/api/wyniki", R"({"pliki": )" + glebia + "}"), 422, true},
      {"deep JSON, settings", zadanie("POST", "/api/ustawienia", glebia), 422, false},
      {"JSON, then a NUL and more", zadanie("POST", "/api/ustawienia", std::string("{}\0{\"a\": 1}", 11)), 422, false},
      {"null for a required field", zadanie("POST", "/api/wyniki", R"({"pliki": null})"), 422, true},
      {"body over a JSON route's limit", zadanie("POST", "/api/ustawienia", "{\"a\": \"" + duzy + "\"}"), 413, true},
      {"100 MB announced, foreign Host", zadanie("POST", "/api/ustawienia", "", "Content-Length: 104857600\r\n", "zly.example"), 403, true},
      {"100 MB announced, foreign Origin",
       zadanie("POST", "/api/pliki", "", "Origin: http://zly.example\r\nContent-Length: 104857600\r\n"), 403, true},
      {"100 MB announced on a JSON route", zadanie("POST", "/api/ustawienia", "", "Content-Length: 104857600\r\n"), 413, true},
      {"PROPFIND", zadanie("PROPFIND", "/"), 405, true},
      {"FOO", zadanie("FOO", "/api/pliki"), 405, true},
      {"TRACE", zadanie("TRACE", "/api/health"), 405, true},
      {"URL of 9 KB", zadanie("GET", "/" + std::string(9000, 'a')), 414, true},
      {"headers over 32 KB", zadanie("GET", "/api/health", "", "X-Duzy: " + std::string(40'000, 'x') + "\r\n"), 431, true},
      {"too many headers", zadanie("GET", "/api/health", "", [] {
         // Two hundred fields of 9 to 11 bytes make 2,090 bytes, far below the size limit in the
         // row above, so it is their number that is refused.
         std::string h;
         for (int i = 0; i < 200; ++i) h += "X-N" + std::to_string(i) + ": 1\r\n";
         return h;
       }()), 431, true},
      {"broken multipart", zadanie("POST", "/api/pliki", "to nie jest formularz",
                                   "Content-Type: multipart/form-data; boundary=" + GRANICA + "\r\n"), 400, false},
      {"upload that is not a form", zadanie("POST", "/api/pliki", "{}", "Content-Type: application/json\r\n"), 415, true},
      {"line breaks in the path", zadanie("GET", "/nie-ma%0A%5Bdeadbeef%5D%20podrobiony%20rekord"), 404, true},
      {"NUL in a result name", zadanie("GET", "/api/wyniki/raport%00.html"), 404, true},
      {"Content-Length with chunked",
       zadanie("POST", "/api/ustawienia", "", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400, true},
      {"two different lengths", zadanie("POST", "/api/ustawienia", "", "Content-Length: 5\r\nContent-Length: 6\r\n"), 400, true},
      {"request line that is not HTTP", "ZUPELNIE NIE HTTP\r\n\r\n", 400, true},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.opis);
    const auto r = surowe(server->port(), p.zadanie);
    ASSERT_TRUE(r) << "no answer";
    const auto j = polska_odmowa(*r, p.status, p.znak);
    if (p.znak) {
      EXPECT_FALSE(log.rekord(j.value("error_id", "")).empty()) << log.tekst();
    }
    EXPECT_NE(r->naglowki.find("x-content-type-options: nosniff"), std::string::npos);
    EXPECT_TRUE(zdrowy());
  }
  // An unknown method names what the path accepts.
  EXPECT_NE(surowe(server->port(), zadanie("PROPFIND", "/"))->naglowki.find("allow: get, head"), std::string::npos);
  // No line of the log was forged by the path, and the log stays UTF-8.
  EXPECT_EQ(log.ile("\n[deadbeef]"), 0) << log.tekst();
  EXPECT_TRUE(surowe(server->port(), zadanie("GET", "/nie-ma-\xFF\xFE")));
  EXPECT_EQ(log.ile("\xFF"), 0);
  // The window report never fails, however deep its trace.
  const auto raport = surowe(server->port(), zadanie("POST", "/api/blad-okna", R"({"slad": )" + glebia + "}"));
  ASSERT_TRUE(raport);
  EXPECT_EQ(raport->status, 200);
  EXPECT_TRUE(kalmero_core::parse_json(raport->cialo)->contains("error_id"));
}

// The rules of HTTP/1.1 on framing and addressing: a request whose body or host could be read two
// ways is refused and its connection closed, so that no body is ever taken for a request.
TEST_F(Odpornosc, RequestsThatHttp11RefusesAreRefusedWithAPolishAnswer) {
  uruchom();
  const std::string formularz_ct = "Content-Type: multipart/form-data; boundary=" + GRANICA + "\r\n";
  // Leaves out Connection: close, so that the end of the connection checked below is the server's
  // own decision.
  const auto przeplyw = [](const std::string& te, const std::string& cialo) {
    return "POST /api/ustawienia HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: " +
           te + "\r\n\r\n" + cialo;
  };
  // A complete request used as a body. If the server refused the framing but went on reading the
  // connection, it would take these bytes for a new request and answer a second time.
  const std::string przemycane = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Przypadek {
    std::string opis, zadanie;
    int status;
    bool znak;
  };
  // The second trailer row never sends its final blank line, so the refusal must come while the
  // trailer is still growing. A coding before chunked gets 501 because the end of the body is
  // still known; where chunked is not the last coding, the length is unknown and the answer is
  // 400.
  const std::vector<Przypadek> przypadki = {
      {"a trailer field of 70,000 bytes", przeplyw("chunked", "2\r\n{}\r\n0\r\nX-T: " + std::string(70'000, 'a') + "\r\n\r\n"), 431, true},
      {"a trailer of 200,000 bytes", przeplyw("chunked", "2\r\n{}\r\n0\r\nX-T: " + std::string(200'000, 'a')), 431, true},
      {"two Host headers", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400, true},
      {"a field folded onto the next line", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Test: a\r\n b\r\n\r\n", 400, true},
      {"no Host", "GET /api/health HTTP/1.1\r\n\r\n", 400, true},
      {"an empty Host", "GET /api/health HTTP/1.1\r\nHost: \r\n\r\n", 400, true},
      {"a Host with user information", "GET /api/health HTTP/1.1\r\nHost: ja@127.0.0.1\r\n\r\n", 400, true},
      {"a Host with a path", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1/x\r\n\r\n", 400, true},
      {"a list of hosts", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1, 127.0.0.2\r\n\r\n", 400, true},
      {"an absolute target with a foreign authority", "GET http://zly.example/api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 403, true},
      {"an absolute target of another scheme", "GET ftp://127.0.0.1/api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, true},
      {"a coding before chunked", przeplyw("gzip, chunked", "2\r\n{}\r\n0\r\n\r\n"), 501, true},
      {"a coding after chunked", przeplyw("chunked, gzip", przemycane), 400, true},
      {"gzip alone", przeplyw("gzip", przemycane), 400, true},
      {"identity", przeplyw("identity", przemycane), 400, true},
      {"an empty Transfer-Encoding", przeplyw("", przemycane), 400, true},
      {"Transfer-Encoding from HTTP/1.0",
       "POST /api/ustawienia HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400, true},
      {"a part without Content-Disposition",
       zadanie("POST", "/api/pliki", "--" + GRANICA + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + GRANICA + "--\r\n", formularz_ct), 400, false},
      {"part headers over the limit",
       zadanie("POST", "/api/pliki", "--" + GRANICA + "\r\nX-Duzy: " + std::string(20'000, 'x') + "\r\n\r\nx\r\n--" + GRANICA + "--\r\n",
               formularz_ct), 413, false},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.opis);
    const int s = polacz(server->port());
    ASSERT_GE(s, 0);
    // The result is not checked, because the server may refuse and close before a long trailer has
    // been sent in full, and its answer can still be read.
    wyslij(s, p.zadanie);
    const auto r = odbierz(s);
    ASSERT_TRUE(r) << "no answer";
    polska_odmowa(*r, p.status, p.znak);
    // Nothing more on that connection: no body was read as a request of its own.
    char c;
    // One more byte would be the start of a second answer; a closed connection gives 0 and a reset
    // one -1.
    EXPECT_LE(::recv(s, &c, 1, 0), 0) << "a second answer followed";
    ::close(s);
    EXPECT_TRUE(zdrowy());
  }
  EXPECT_EQ(log.ile("pętla serwera"), 0) << log.tekst();

  // What HTTP/1.1 asks servers to accept or to send.
  const auto bezwzgledny = surowe(server->port(), "GET http://127.0.0.1:" + std::to_string(server->port()) +
                                                      "/api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(bezwzgledny);
  EXPECT_EQ(bezwzgledny->status, 200) << bezwzgledny->cialo;
  EXPECT_NE(bezwzgledny->naglowki.find("\r\ndate: "), std::string::npos) << "every answer has its Date";
  // No interim 100 to an HTTP/1.0 client, which would take it for the answer.
  const auto stary = surowe(server->port(), "POST /api/ustawienia HTTP/1.0\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                                            "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(stary);
  // odbierz returns the first header it sees, so an interim answer would show up here as status
  // 100.
  EXPECT_NE(stary->status, 100);
  EXPECT_EQ(stary->naglowki.rfind("http/1.0 ", 0), 0u) << stary->naglowki;
}

// Another account of this computer reaches the health answer (its launches choose their own
// port by it) and nothing else; this account's programs are served as ever. The other account
// is "nobody", which only root can become.
TEST_F(Odpornosc, AnotherAccountOfThisComputerGetsOnlyTheHealthAnswer) {
  if (::geteuid() != 0 || !kalmero_core::platform::run_and_read({"setpriv", "--version"}))
    GTEST_SKIP() << "another account can be taken only as root, with setpriv";
  uruchom();
  const std::string adres = "http://127.0.0.1:" + std::to_string(server->port());
  // Runs curl as uid and gid 65534 without root's extra groups and returns the status and the
  // body; status 0 means that the command gave no result. --noproxy keeps a proxy set in the
  // environment from taking the request over.
  const auto jako_nobody = [&](const std::string& metoda, const std::string& cel) {
    const auto wynik = kalmero_core::platform::run_and_read(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "--noproxy", "*", "-X", metoda,
         "-H", "Content-Type: application/json", "-d", metoda == "GET" ? "" : "{\"motyw\": \"ciemny\"}",
         "-w", "\n%{http_code}", adres + cel});
    if (!wynik) return std::pair<int, std::string>{0, ""};
    // curl writes a line break and the status after the body, so the last line break is the
    // divider even if the body has some of its own: `{"ok":true}`, a break and `200` give 200 and
    // the body unchanged.
    const auto koniec = wynik->rfind('\n');
    return std::pair<int, std::string>{std::stoi(wynik->substr(koniec + 1)), wynik->substr(0, koniec)};
  };
  const auto ustawienia = web::_lokalnie("GET", "127.0.0.1", server->port(), "/api/ustawienia", 5.0);
  ASSERT_TRUE(ustawienia);
  struct Trasa {
    std::string metoda, cel;
    int dla_innego;
  };
  for (const auto& t : std::vector<Trasa>{{"GET", "/api/health", 200},
                                          {"GET", "/", 403},
                                          {"GET", "/api/pliki", 403},
                                          {"GET", "/api/ustawienia", 403},
                                          {"POST", "/api/ustawienia", 403},
                                          {"GET", "/api/wyniki/raport.txt", 403},
                                          {"DELETE", "/api/pliki/abc", 403}}) {
    SCOPED_TRACE(t.metoda + " " + t.cel);
    const auto [status, cialo] = jako_nobody(t.metoda, t.cel);
    EXPECT_EQ(status, t.dla_innego) << cialo;
    if (t.dla_innego == 403) {
      EXPECT_EQ(kalmero_core::parse_json(cialo).value_or(Json::object()).value("detail", ""),
                "Ten program należy do innego konta na tym komputerze.");
    }
    // The same request from this account's own program is not refused for its account.
    const auto wlasne = web::_lokalnie(t.metoda, "127.0.0.1", server->port(), t.cel, 5.0, t.metoda == "GET" ? "" : "{}");
    ASSERT_TRUE(wlasne);
    // Only 403 is excluded, as the result and the upload named in the table do not exist and may
    // get another status. The POST from here sends `{}`, so the settings stay comparable with the
    // first reading.
    EXPECT_NE(wlasne->status, 403) << wlasne->body;
  }
  EXPECT_EQ(web::_lokalnie("GET", "127.0.0.1", server->port(), "/api/ustawienia", 5.0)->body, ustawienia->body)
      << "nothing changed by the other account";
}

TEST_F(Odpornosc, TheInterfaceCannotBeFramedAndTypesAreNotGuessed) {
  uruchom();
  const auto r = surowe(server->port(), zadanie("GET", "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cialo, "<p>okno</p>");
  EXPECT_NE(r->naglowki.find("x-frame-options: deny"), std::string::npos);
  EXPECT_NE(r->naglowki.find("content-security-policy: frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(r->naglowki.find("x-content-type-options: nosniff"), std::string::npos);
}

TEST_F(Odpornosc, SlowConnectionsDoNotStarveTheOthers) {
  uruchom();
  // 200 clients that send their headers a byte at a time.
  std::vector<int> wolne;
  for (int i = 0; i < 200; ++i) {
    const int s = polacz(server->port());
    ASSERT_GE(s, 0);
    // The last field has no line break, so the header stays unfinished and the server has to keep
    // waiting for each of the 200 clients.
    ASSERT_TRUE(wyslij(s, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wolno: "));
    wolne.push_back(s);
  }
  int zdrowe = 0;
  for (int krok = 0; krok < 20; ++krok) {
    for (int s : wolne) wyslij(s, "x");
    // One health request per round while the slow clients go on sending, at least 100 ms apart, so
    // the 20 rounds cover two seconds or more.
    if (zdrowy(1.0)) ++zdrowe;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(zdrowe, 20) << "the health route answered within a second every time";
  for (int s : wolne) ::close(s);
  EXPECT_TRUE(zdrowy(1.0));
  // Idle connections are closed by the server after a while instead of being kept for ever.
  const int bezczynne = polacz(server->port(), 15s);
  char c;
  // 0 is an orderly close by the server; -1 would be the 15-second time-out of this socket and
  // fails the test.
  EXPECT_EQ(::recv(bezczynne, &c, 1, 0), 0) << "the server closed the idle connection";
  ::close(bezczynne);
}

TEST_F(Odpornosc, AnUploadOrADownloadThatBreaksOffLeavesARecordAndNothingBehind) {
  kalmero_test::PrzechwytStderr dostep{STDOUT_FILENO};  // the access lines
  uruchom();
  // This is 1 MiB of an announced 10 MiB with no closing boundary, so the server is still waiting
  // for the body when the client leaves.
  const std::string poczatek = "--" + GRANICA +
                               "\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"duzy.bin\"\r\n\r\n" +
                               std::string(1 << 20, 'x');
  int s = polacz(server->port());
  ASSERT_TRUE(wyslij(s, "POST /api/pliki HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                            GRANICA + "\r\nContent-Length: 10485760\r\n\r\n" + poczatek));
  // Closing earlier could end the request before any file was created, and the checks for
  // leftovers would then pass without testing anything.
  EXPECT_TRUE(kalmero_test::eventually([&] { return !pliki_wgrane().empty(); })) << "the upload was being written";
  ::close(s);
  // Cancelled by the client: its line, and no error record, since nothing failed here.
  EXPECT_TRUE(kalmero_test::eventually([&] { return dostep.ile("\"POST /api/pliki HTTP/1.1\" 499 (klient przerwał") == 1; }))
      << dostep.tekst();
  EXPECT_TRUE(kalmero_test::eventually([&] { return pliki_wgrane().empty(); })) << "no work file left";
  EXPECT_EQ(wiersze_wgranych(), 0u);
  EXPECT_EQ(log.tekst().find("nieobsłużony błąd przy POST /api/pliki"), std::string::npos) << log.tekst();

  // A result of 64 MiB of which the client reads only the beginning.
  store::ensure_dirs();
  const std::string nazwa = "zestawienie-duze.txt";
  // 64 MiB is far more than the socket buffers usually hold, so the server is still sending when
  // the client closes after its first read.
  kalmero_test::write_file(store::output_path(nazwa), std::string(64 << 20, 'w'));
  s = polacz(server->port());
  ASSERT_TRUE(wyslij(s, "GET /api/wyniki/" + nazwa + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  char buf[65536];
  ASSERT_GT(::recv(s, buf, sizeof buf, 0), 0);
  ::close(s);
  EXPECT_TRUE(kalmero_test::eventually([&] { return log.ile("przerwane po ") == 1; })) << log.tekst();
  EXPECT_TRUE(zdrowy());
}

// A client that holds a connection without moving is let go, whatever it does meanwhile: a
// request's header or a JSON body trickled a byte at a time, a download it never reads. (The
// waits are shortened.)
TEST_F(Odpornosc, AClientThatDoesNotMoveIsLetGo) {
  czasy.naglowki = czasy.cala_tresc = czasy.wysylanie = 600ms;
  uruchom();
  // Both requests stay unfinished while the loop runs: the first never ends its header, and the
  // second needs 40 bytes of body, sent as spaces, which are valid JSON whitespace.
  const std::pair<std::string_view, std::string_view> sacza[] = {
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dlugi", "x"},
      {"POST /api/ustawienia HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 40\r\n\r\n",
       " "}};
  for (const auto& [poczatek, bajt] : sacza) {
    const int s = polacz(server->port());
    ASSERT_TRUE(wyslij(s, poczatek));
    int wyslane = 0;
    // At one byte per 100 ms, 40 bytes take about four seconds, far over the 600 ms allowed. Each
    // byte is movement, so a limit that started anew with every byte would never cut this client
    // off.
    for (; wyslane < 40 && wyslij(s, bajt); ++wyslane) {
      pollfd p{s, POLLIN, 0};
      // poll reports an answer as well as a close. The break skips the increment, so `wyslane`
      // reaches 40 only if the server never gave up.
      if (::poll(&p, 1, 100) > 0) break;  // the server gave up before the request was whole
    }
    std::string reszta(4096, '\0');
    ssize_t n = 0;
    while ((n = ::recv(s, reszta.data(), reszta.size(), 0)) > 0) {
    }
    // A server that closes with unread bytes waiting sends a reset, so ECONNRESET counts as closed
    // too; the socket's own time-out would give another errno and fail.
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "closed: " << poczatek;
    ::close(s);
    EXPECT_LT(wyslane, 40) << "cut off while the request still moved: " << poczatek;
  }

  store::ensure_dirs();
  kalmero_test::write_file(store::output_path("duzy.bin"), std::string(64 << 20, 'w'));
  int s = polacz(server->port());
  // A small receive buffer fills quickly, so the server's sending soon stalls, as the client never
  // reads.
  const int malo = 4096;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &malo, sizeof malo);
  ASSERT_TRUE(wyslij(s, "GET /api/wyniki/duzy.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(kalmero_test::eventually([&] { return log.ile("klient nic nie odebrał przez 0.6 s") == 1; })) << log.tekst();
  ::close(s);
  EXPECT_TRUE(zdrowy());
}

// The wait for a header ends with the header: a route that takes longer still answers.
TEST_F(Odpornosc, ARouteSlowerThanTheWaitForAHeaderStillAnswers) {
  // /api/wolna sleeps for twice this value, 600 ms, so its answer comes well after the header wait
  // would have run out.
  czasy.naglowki = 300ms;
  uruchom();
  const auto r = surowe(server->port(), zadanie("GET", "/api/wolna"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->cialo, R"({"ok":true})");
}

TEST_F(Odpornosc, AFileThatCannotBeOpenedGoesThroughTheErrorLayerWithoutAttachmentHeader) {
  uruchom();
  const auto r = surowe(server->port(), zadanie("GET", "/api/brak-pliku"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // With that field a browser would save the error text as the missing file instead of showing it.
  EXPECT_EQ(r->naglowki.find("content-disposition"), std::string::npos) << r->naglowki;
  const auto j = kalmero_core::parse_json(r->cialo);
  ASSERT_TRUE(j);
  EXPECT_FALSE(log.rekord(j->value("error_id", "")).empty()) << log.tekst();
  EXPECT_NE(log.tekst().find("nie-ma.txt"), std::string::npos);
}

TEST_F(Odpornosc, AFullDiskDuringAnUploadGivesTheAdviceAndLeavesNothing) {
  // A private 2 MiB file system for the data folder; only where this process may mount one.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  const fs::path maly = profile.root() / "maly";
  fs::create_directories(maly);
  ASSERT_EQ(::mount("tmpfs", maly.c_str(), "tmpfs", 0, "size=2m"), 0);
  profile.env.set("TAMPILON_DATA", maly.string());
  // Called only now because the store has to find the new TAMPILON_DATA, and server threads
  // started after unshare share the mount namespace of this one.
  uruchom();

  const auto r = surowe(server->port(), zadanie("POST", "/api/pliki", formularz("duzy.pdf", std::string(4 << 20, 'd')),
                                                "Content-Type: multipart/form-data; boundary=" + GRANICA + "\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 507);
  const auto j = kalmero_core::parse_json(r->cialo);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->value("detail", "").rfind("Na dysku zabrakło miejsca (", 0), 0u) << r->cialo;
  EXPECT_TRUE(j->contains("error_id"));
  EXPECT_EQ(pliki_wgrane(), std::vector<std::string>{});
  EXPECT_EQ(wiersze_wgranych(), 0u);
  // The server is stopped first, because a file system with open files on it cannot be unmounted.
  server.reset();
  ::umount(maly.c_str());
}

TEST(Formularz, PiecesOfAnySizeGiveTheSameParts) {
  const std::string granica = "b0undary";
  // Sixteen bytes, given by count because of the NUL, that begin like a delimiter but lack its
  // last letter, then 1000 carriage returns, each a possible start of a new one. The reader must
  // hold such bytes back until it knows, and then pass them on unchanged.
  const std::string tresc_binarna = std::string("\r\n--b0undar\r\n-\0x", 16) + std::string(1000, '\r');
  // The text before the first boundary and after the closing one belongs to no part. The second
  // part has two names, and filename* wins: `%C5%82%C3%B3d%C5%BA.pdf` decodes as UTF-8 to
  // `łódź.pdf`.
  const std::string cialo = "wstep do pominiecia\r\n--" + granica +
                            "\r\nContent-Disposition: form-data; name=\"opis\"\r\n\r\nkrótki opis\r\n--" + granica +
                            "\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"a\\\"b.pdf\"; "
                            "filename*=UTF-8''%C5%82%C3%B3d%C5%BA.pdf\r\nContent-Type: application/pdf\r\n\r\n" +
                            tresc_binarna + "\r\n--" + granica + "--\r\nepilog";
  // Size 1 puts a cut at every place, also inside a delimiter or a header; the last size hands
  // over everything at once.
  for (size_t kawalek : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, cialo.size()}) {
    SCOPED_TRACE(kawalek);
    std::vector<std::pair<kalmero_core::web::detail::CzescFormularza, std::string>> czesci;
    int konce = 0;
    // The three callbacks stand for the start of a part, its data and its end. Data of one part
    // may come in many calls, hence the append to the last entry.
    kalmero_core::web::detail::CzytnikFormularza czytnik(
        granica, {[&](const auto& c) { czesci.push_back({c, ""}); }, [&](const char* d, size_t n) { czesci.back().second.append(d, n); },
                  [&] { ++konce; }});
    for (size_t i = 0; i < cialo.size(); i += kawalek) czytnik.podaj(cialo.data() + i, std::min(kawalek, cialo.size() - i));
    EXPECT_TRUE(czytnik.zakonczony());
    ASSERT_EQ(czesci.size(), 2u);
    EXPECT_EQ(konce, 2);
    EXPECT_EQ(czesci[0].first.pole, "opis");
    EXPECT_FALSE(czesci[0].first.plik);
    EXPECT_EQ(czesci[0].second, "krótki opis");
    EXPECT_EQ(czesci[1].first.plik, "łódź.pdf");
    EXPECT_EQ(czesci[1].first.typ, "application/pdf");
    EXPECT_EQ(czesci[1].second, tresc_binarna);
  }
  // In turn: a header line without a colon, a part without Content-Disposition, and characters
  // after the boundary that are neither a line break nor the closing hyphens.
  for (const std::string zly : {"--b0undary\r\nbez dwukropka\r\n\r\nx", "--b0undary\r\nContent-Type: text/plain\r\n\r\nx",
                                 "--b0undaryXX"}) {
    kalmero_core::web::detail::CzytnikFormularza czytnik(granica, {[](const auto&) {}, [](const char*, size_t) {}, [] {}});
    EXPECT_THROW(czytnik.podaj(zly.data(), zly.size()), std::invalid_argument) << zly;
  }
}

// A boundary counts at the very start of the body or after a line break, never in the middle of
// a line of the preamble, however the body is cut: here all is preamble up to the closing one.
TEST(Formularz, ABoundaryInsideThePreambleLineIsNoBoundaryInAnyPieces) {
  // The `x` puts the first delimiter in the middle of a line, so the lines after it stay preamble.
  // Only the last delimiter, after a line break, counts, and it closes the form with no part
  // begun.
  const std::string cialo = "x--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n--b0undary--\r\n";
  for (size_t kawalek : {size_t{1}, size_t{5}, cialo.size()}) {
    SCOPED_TRACE(kawalek);
    int czesci = 0;
    kalmero_core::web::detail::CzytnikFormularza czytnik(
        "b0undary", {[&](const auto&) { ++czesci; }, [](const char*, size_t) {}, [] {}});
    for (size_t i = 0; i < cialo.size(); i += kawalek) czytnik.podaj(cialo.data() + i, std::min(kawalek, cialo.size() - i));
    EXPECT_EQ(czesci, 0);
    EXPECT_TRUE(czytnik.zakonczony());
  }
}

}  // namespace
