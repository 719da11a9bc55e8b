// The access-key check of the guard and the slow-down of wrong keys, on requests as the
// server fills them, with a clock of the test's own.
#include <gtest/gtest.h>

#include "kalmero_core/web.hpp"
#include "kalmero_core/web/testing.hpp"

namespace {

namespace web = kalmero_core::web;
using namespace std::chrono_literals;

// Thirty-two characters; the wrong keys made below with `std::string(32, …)` have the same length,
// so they differ in content alone.
const std::string KLUCZ = "0123456789abcdef0123456789abcdef";

// Builds the request without a server: "/pliki?a=1&b=2" gives the path "/pliki" and the query a=1,
// b=2. Nothing is percent-decoded, so test addresses must be written plainly. The default address
// is that of another machine.
web::Request zadanie(std::string cel, std::string adres = "10.1.2.3", std::string cookie = "") {
  web::Request r;
  r.method = "GET";
  r.target = cel;
  r.path = cel.substr(0, cel.find('?'));
  if (const auto q = cel.find('?'); q != std::string::npos) {
    const std::string zapytanie = cel.substr(q + 1);
    size_t i = 0;
    // Ends because the last part sets `j` to the size and `i` to one past it. An empty part, as in
    // "a=1&&b=2", is skipped.
    while (i <= zapytanie.size()) {
      size_t j = zapytanie.find('&', i);
      if (j == std::string::npos) j = zapytanie.size();
      const std::string para = zapytanie.substr(i, j - i);
      // Splits at the first "=", so "a=b=c" gives the value "b=c"; a name without "=" gets an
      // empty value.
      if (!para.empty()) r.query.emplace(para.substr(0, para.find('=')), para.find('=') == std::string::npos ? "" : para.substr(para.find('=') + 1));
      i = j + 1;
    }
  }
  r.remote_addr = std::move(adres);
  if (!cookie.empty()) r.headers.add("Cookie", cookie);
  return r;
}

web::DostepZSieci dostep(std::string klucz = KLUCZ) {
  web::DostepZSieci d;
  // The key is supplied by a function, which holds its own copy and so stays valid after `dostep`
  // returns.
  d.klucz = [klucz] { return klucz; };
  d.ciasteczko = "k";
  d.przerwa = 1h;  // nothing in this test waits for it
  return d;
}

// Folds the three ways the check can end into one number: no response means the request passes
// (0), otherwise the status of the response or of the exception.
int status(const web::Request& req, const web::DostepZSieci& d, web::ProbyKlucza& proby) {
  try {
    const auto r = web::_sprawdz_klucz(req, d, proby);
    return r ? r->status : 0;
  } catch (const web::HttpException& e) {
    return e.status;
  }
}

TEST(DostepKlucz, WhoNeedsAKeyAndWhatTheyGet) {
  struct Przypadek {
    std::string opis, cel, adres, cookie, klucz;
    int status;  // 0: passes
  };
  // Two cases are easy to break: a wrong key in the address is refused even beside a right cookie,
  // and while no key exists an empty cookie must not count as equal to the empty key.
  const std::vector<Przypadek> przypadki = {
      {"this computer, IPv4", "/api/pliki", "127.0.0.1", "", KLUCZ, 0},
      {"this computer, another loopback address", "/", "127.0.0.2", "", KLUCZ, 0},
      {"this computer, IPv6", "/", "::1", "", KLUCZ, 0},
      {"an unknown peer", "/", "", "", KLUCZ, 401},
      {"another machine without a key", "/api/pliki", "10.1.2.3", "", KLUCZ, 401},
      {"an IPv6 machine without a key", "/", "fe80::1", "", KLUCZ, 401},
      {"the right cookie", "/api/pliki", "10.1.2.3", "a=1; k=" + KLUCZ, KLUCZ, 0},
      {"a cookie of another name", "/api/pliki", "10.1.2.3", "kk=" + KLUCZ, KLUCZ, 401},
      {"a wrong cookie", "/api/pliki", "10.1.2.3", "k=" + std::string(32, '0'), KLUCZ, 401},
      {"a shorter cookie", "/api/pliki", "10.1.2.3", "k=0123", KLUCZ, 401},
      {"the right key in the address", "/?klucz=" + KLUCZ, "10.1.2.3", "", KLUCZ, 303},
      {"a wrong key in the address beside the right cookie", "/?klucz=zly", "10.1.2.3", "k=" + KLUCZ, KLUCZ, 401},
      {"no key made yet", "/", "10.1.2.3", "k=", "", 401},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.opis);
    // A new counter for each case, so refusals do not add up to the slow-down across the table.
    web::ProbyKlucza proby(10, 1h);
    EXPECT_EQ(status(zadanie(p.cel, p.adres, p.cookie), dostep(p.klucz), proby), p.status);
  }
}

TEST(DostepKlucz, TheKeyInTheAddressSetsTheCookieAndLeavesTheAddress) {
  // The key is cut out and the other parameters keep their order. Browsers read a target starting
  // with "//" or "/\" as another host, so those two must lead to "/".
  const std::vector<std::pair<std::string, std::string>> przypadki = {
      {"/?klucz=" + KLUCZ, "/"},
      {"/pliki?a=1&klucz=" + KLUCZ + "&b=2", "/pliki?a=1&b=2"},
      {"//obca.strona/?klucz=" + KLUCZ, "/"},
      {"/\\obca.strona/?klucz=" + KLUCZ, "/"},
  };
  for (const auto& [cel, dokad] : przypadki) {
    SCOPED_TRACE(cel);
    web::ProbyKlucza proby(10, 1h);
    const auto r = web::_sprawdz_klucz(zadanie(cel), dostep(), proby);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->headers.get("Location"), dokad);
    // Max-Age is 400 days: 400 × 86,400 s = 34,560,000 s.
    EXPECT_EQ(r->headers.get("Set-Cookie"),
              "k=" + KLUCZ + "; Path=/; Max-Age=34560000; HttpOnly; SameSite=Strict");
  }
}

TEST(DostepKlucz, RefusalsAreAPolishPageOrTheErrorAnswer) {
  web::ProbyKlucza proby(10, 1h);
  // The same refusal takes two forms: a page gets a returned HTML response, a path under /api/ a
  // thrown exception.
  const auto strona = web::_sprawdz_klucz(zadanie("/"), dostep(), proby);
  ASSERT_TRUE(strona);
  EXPECT_EQ(strona->status, 401);
  EXPECT_EQ(strona->content_type, "text/html; charset=utf-8");
  EXPECT_NE(strona->body.find("nie ma klucza dostępu"), std::string::npos);
  try {
    (void)web::_sprawdz_klucz(zadanie("/api/pliki"), dostep(), proby);
    // Reached only when the call did not throw; without it a missing refusal would go unnoticed.
    ADD_FAILURE() << "no refusal";
  } catch (const web::HttpException& e) {
    EXPECT_EQ(e.status, 401);
    EXPECT_NE(e.detail.get<std::string>().find("nie ma klucza dostępu"), std::string::npos);
  }
}

TEST(DostepKlucz, WrongKeysFromOneAddressAreSlowedDownOthersAreNot) {
  web::ProbyKlucza proby(10, 1h);
  const auto d = dostep();
  const std::string zly = "k=" + std::string(32, 'f');
  // Uses up the limit of ten given to `proby`; the tenth wrong key still gets 401, and the
  // slow-down shows from the next request on.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(status(zadanie("/api/pliki", "10.1.2.3", zly), d, proby), 401) << i;
  // Now even the right key waits; another address and this computer do not.
  EXPECT_EQ(status(zadanie("/api/pliki", "10.1.2.3", "k=" + KLUCZ), d, proby), 429);
  EXPECT_EQ(status(zadanie("/api/pliki", "10.1.2.4", "k=" + KLUCZ), d, proby), 0);
  EXPECT_EQ(status(zadanie("/api/pliki", "127.0.0.1"), d, proby), 0);
}

TEST(DostepKlucz, AfterTheLimitOneTryPerPause) {
  web::ProbyKlucza proby(3, 1000ms);
  // Time is passed in by hand, so the pauses are tested without sleeping.
  const web::ProbyKlucza::Chwila t0{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(proby.wolno("a", t0));
    proby.nieudana("a", t0);
  }
  // The pause counts from the last failure: refused at 999 ms, allowed at 1000 ms. The failure
  // recorded at 1000 ms starts it anew, so 1500 ms, only 500 ms later, is refused.
  EXPECT_FALSE(proby.wolno("a", t0 + 999ms));
  EXPECT_TRUE(proby.wolno("a", t0 + 1000ms));
  proby.nieudana("a", t0 + 1000ms);
  EXPECT_FALSE(proby.wolno("a", t0 + 1500ms));
  EXPECT_TRUE(proby.wolno("b", t0));
  // A success clears the address's failures: the moment refused above, 1500 ms, is now allowed.
  proby.udana("a");
  EXPECT_TRUE(proby.wolno("a", t0 + 1500ms));
}

}  // namespace
