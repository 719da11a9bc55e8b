// The request guard against a real server: only this computer's names reach the routes, and
// a write from another origin is refused with a marked 403; nothing grants cross-origin access.
#include <boost/asio/ip/host_name.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include "support/serwer.hpp"
#include "kalmero_core/errors/http.hpp"
#include "kalmero_core/errors/obsluga_bledow.hpp"

namespace errors = kalmero_core::errors;
namespace web = kalmero_core::web;
using kalmero_core::Json;
using web::Request;
using web::Response;

namespace {

const std::string ODMOWA =
    "To żądanie nie przyszło z okna programu, więc program go nie wykonał. Otwórz program przez jego własne "
    "okno albo pod adresem 127.0.0.1.";

std::string nazwa_komputera() { return boost::asio::ip::host_name(); }

// A request without a Host header, which the client library would always add.
std::string bez_hosta(int port) {
  return kalmero_test::raw_exchange(port, "GET /api/stan HTTP/1.1\r\nConnection: close\r\n\r\n").value_or("");
}

class Straznik : public ::testing::Test {
 protected:
  Straznik() {
    kalmero_test::write_file(strona / "index.html", "<p>strona</p>");
    auto app = std::make_shared<web::App>();
    app->get("/api/stan", [this](const Request&) { return Response::json(Json{{"zmiany", zmiany.load()}}); });
    // Each record in a minute of its own: this suite checks every refusal's record, the limit
    // of such records per minute has its test in errors_http_test.
    errors::detail::zarejestruj_obsluge_bledow(*app, std::string("/tmp/Tampilon.log"), 422,
                                               [this] { return minuty += 61; });
    app->post("/api/zmien", [this](const Request&) { return Response::json(Json{{"zmiany", ++zmiany}}); });
    app->mount_static("/", strona.path());
    serwer = std::make_unique<kalmero_test::Serwer>(app);
  }

  kalmero_test::Reply zadanie(const std::string& method, const std::string& target,
                              const std::map<std::string, std::string>& naglowki) {
    auto r = kalmero_test::http(method, serwer->port(), target, method == "POST" ? "{}" : "", naglowki);
    if (!r) throw std::runtime_error("no answer");
    return *r;
  }

  // A refusal: 403, our sentence with the mark, and the mark heading a warning record.
  void odmowa(const kalmero_test::Reply& r, const std::string& opis) {
    EXPECT_EQ(r.status, 403) << opis;
    const Json j = kalmero_core::parse_json(r.body).value_or(Json::object());
    const std::string znak = j.value("error_id", "");
    EXPECT_EQ(j.value("detail", ""), ODMOWA + "\n\nJeśli to się powtarza, napisz do nas i podaj znak błędu: " + znak)
        << opis;
    EXPECT_NE(log.rekord(znak).find("] odrzucone żądanie spoza programu przy "), std::string::npos) << opis;
  }

  std::string port() const { return std::to_string(serwer->port()); }

  kalmero_test::PrzechwytStderr log;
  std::atomic<double> minuty{0};
  kalmero_test::TempDir strona;
  std::atomic<int> zmiany{0};
  std::unique_ptr<kalmero_test::Serwer> serwer;
};

TEST_F(Straznik, OnlyThisComputersNamesAreServed) {
  const std::string p = ":" + port();
  const std::string wlasna = nazwa_komputera();
  for (const std::string& host : std::vector<std::string>{"127.0.0.1" + p, "localhost" + p, "LocalHost", "[::1]" + p, "sklep.localhost" + p,
                                 "192.168.1.20" + p, "[fe80::1]", wlasna + p, wlasna + ".local" + p}) {
    for (const std::string cel : {"/api/stan", "/index.html"})
      EXPECT_EQ(zadanie("GET", cel, {{"Host", host}}).status, 200) << host << cel;
    EXPECT_EQ(zadanie("POST", "/api/zmien", {{"Host", host}}).status, 200) << host;
  }
  for (const std::string& host : std::vector<std::string>{"evil.example", "evil.example" + p, "127.0.0.1.evil.example" + p,
                                 "localhost.evil.example", wlasna + ".evil.example"}) {
    odmowa(zadanie("GET", "/api/stan", {{"Host", host}}), "GET " + host);
    odmowa(zadanie("GET", "/index.html", {{"Host", host}}), "static " + host);
    odmowa(zadanie("POST", "/api/zmien", {{"Host", host}}), "POST " + host);
  }
  // A Host that is no host at all is a malformed request, whatever it names.
  for (const std::string& host : std::vector<std::string>{"::1", "[::1" + p, "127.0.0.1:port", "ja@127.0.0.1" + p})
    EXPECT_EQ(zadanie("POST", "/api/zmien", {{"Host", host}}).status, 400) << host;
  EXPECT_NE(bez_hosta(serwer->port()).find(" 400 "), std::string::npos);
  EXPECT_EQ(zmiany.load(), 9);
}

TEST_F(Straznik, WritesFromAnotherOriginAreRefused) {
  const std::string host = "127.0.0.1:" + port();
  struct Przypadek {
    std::map<std::string, std::string> naglowki;
    bool przyjete;
  };
  const Przypadek przypadki[] = {
      {{}, true},
      {{{"Origin", "http://" + host}}, true},
      {{{"Origin", "http://" + host}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "http://127.0.0.1:1"}}, false},
      {{{"Origin", "http://localhost:" + port()}}, false},
      {{{"Origin", "https://" + host}}, true},  // scheme aside, the same host and port
      {{{"Origin", "null"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Origin", "http://" + host}, {"Sec-Fetch-Site", "Cross-Site"}}, false},
  };
  int przyjetych = 0;
  for (const auto& p : przypadki) {
    auto naglowki = p.naglowki;
    naglowki["Host"] = host;
    const auto r = zadanie("POST", "/api/zmien", naglowki);
    std::string opis;
    for (const auto& [k, v] : p.naglowki) opis += k + ": " + v + "; ";
    if (p.przyjete) {
      EXPECT_EQ(r.status, 200) << opis;
      ++przyjetych;
    } else {
      odmowa(r, opis);
    }
  }
  EXPECT_EQ(zmiany.load(), przyjetych);
  // Reading is not a write: a foreign page's GET of a file still gets it (its script cannot read it).
  EXPECT_EQ(zadanie("GET", "/index.html", {{"Host", host}, {"Origin", "http://evil.example"}}).status, 200);
}

TEST_F(Straznik, NoCrossOriginHeadersAreEverSent) {
  const std::map<std::string, std::string> obce = {{"Host", "127.0.0.1:" + port()},
                                                   {"Origin", "http://evil.example"},
                                                   {"Access-Control-Request-Method", "POST"},
                                                   {"Access-Control-Request-Headers", "content-type"}};
  for (const auto& [method, cel] : std::vector<std::pair<std::string, std::string>>{
           {"OPTIONS", "/api/zmien"}, {"GET", "/api/stan"}, {"GET", "/index.html"}, {"POST", "/api/zmien"}}) {
    const auto r = zadanie(method, cel, obce);
    for (const auto& [k, v] : r.headers) EXPECT_NE(k.rfind("access-control-", 0), 0u) << method << cel << k;
  }
  EXPECT_EQ(zmiany.load(), 0);
}

}  // namespace
