// Downloads on a real server: byte ranges, conditional requests and HEAD on a result file and
// on an interface file, a large file sent by the system's own call, a client that stops
// reading one, and a download broken off and resumed by curl.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <ctime>
#include <functional>
#include <random>

#include "kalmero_core/errors/http.hpp"
#include "kalmero_core/platform/wysylanie.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "narzedzia/tampilon/app/app.hpp"
#include "support/serwer.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
namespace web = kalmero_core::web;

// A response as raw text. Status 0 remains when no complete header arrived, so a dead connection
// fails the status checks. `naglowki` is `naglowki_oryginalne` lowered byte for byte; both must
// keep the same length, because positions found in one are used in the other.
struct Odpowiedz {
  int status = 0;
  std::string naglowki;  // names in lower case
  std::string cialo;     // every byte after the header, up to the end of the connection
  // The name must be given in lower case. It is searched with the line break before it, so "range"
  // does not match inside "content-range". The value is cut from the original text, since tags and
  // dates must keep their letter case. An absent header gives nullopt.
  std::optional<std::string> naglowek(const std::string& nazwa) const {
    const auto od = naglowki.find("\r\n" + nazwa + ": ");
    if (od == std::string::npos) return std::nullopt;
    const auto poczatek = od + 4 + nazwa.size();
    return naglowki_oryginalne.substr(poczatek, naglowki.find("\r\n", poczatek) - poczatek);
  }
  std::string naglowki_oryginalne;
};

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A connection to the server on 127.0.0.1 that has sent one request.
tcp::socket wyslij_zadanie(net::io_context& io, int port, const std::string& metoda, const std::string& cel,
                           const std::string& naglowki) {
  tcp::socket s(io);
  // A failed connect or write is not thrown: it stays in `ec` and the socket is returned anyway,
  // so the caller finds out when no answer can be read.
  boost::system::error_code ec;
  s.connect({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  // "Connection: close" makes the server end the connection after its answer, which `do_konca`
  // needs to finish. Each line in `naglowki` must bring its own line break; the last one here ends
  // the request header.
  const std::string req = metoda + " " + cel + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + naglowki + "\r\n";
  if (!ec) net::write(s, net::buffer(req), ec);
  return s;
}

// Everything the server sends on `s` until it ends the connection.
std::string do_konca(tcp::socket& s) {
  std::string dane;
  std::vector<char> buf(1 << 16);
  // The end of the stream and a real error both land in `ec` and stop the loop. `read_some`
  // returns 0 then, so nothing is added, and bytes received before a reset are still returned.
  boost::system::error_code ec;
  while (s.is_open() && !ec) dane.append(buf.data(), s.read_some(net::buffer(buf), ec));
  return dane;
}

// One request on its own connection, read to the end: what the server sent, exactly.
Odpowiedz zapytaj(int port, const std::string& metoda, const std::string& cel, const std::string& naglowki = "") {
  net::io_context io;
  tcp::socket s = wyslij_zadanie(io, port, metoda, cel, naglowki);
  const std::string dane = do_konca(s);
  Odpowiedz o;
  const auto koniec = dane.find("\r\n\r\n");
  // 12 characters reach to the end of "HTTP/1.1 200", whose code stands at positions 9 to 11. An
  // incomplete header gives the default response with status 0.
  if (koniec == std::string::npos || dane.size() < 12) return o;
  o.status = std::stoi(dane.substr(9, 3));
  // The + 2 keeps the line break after the last header, which `naglowek` needs to find where that
  // value ends.
  o.naglowki_oryginalne = dane.substr(0, koniec + 2);
  o.naglowki = o.naglowki_oryginalne;
  for (auto& c : o.naglowki) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  o.cialo = dane.substr(koniec + 4);
  return o;
}

// The same seed gives the same bytes on each run, so a failure can be repeated. Without a pattern
// in the data, a piece sent twice or from a wrong offset shows up in the comparison.
std::string losowe_bajty(std::size_t n, unsigned ziarno) {
  std::mt19937 los(ziarno);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(los());
  return s;
}

// The file's time in a strftime form, in UTC and in the C locale; "%e" (the day padded with a
// space, which Windows' strftime lacks) is written here.
std::string czas_utc(const fs::path& p, std::string forma) {
  const auto t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(fs::last_write_time(p))));
  std::tm tm{};
#ifdef _WIN32
  ::gmtime_s(&tm, &t);
#else
  ::gmtime_r(&t, &tm);
#endif
  // Must run before `strftime` sees the form. Day 5 is written as " 5" and day 15 as "15".
  if (const auto e = forma.find("%e"); e != std::string::npos)
    forma.replace(e, 2, (tm.tm_mday < 10 ? " " : "") + std::to_string(tm.tm_mday));
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, forma.c_str(), &tm));
}

class Pobieranie : public ::testing::Test {
 protected:
  // The profile's folder is configured before the store is initialised and asked for a path. The
  // server is created last, over an app that already has its routes and files.
  void SetUp() override {
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
    store::init();
    kalmero_test::write_file(profile.root() / "static" / "index.html", strona);
    kalmero_test::write_file(store::output_path("wynik.bin"), wynik);
    app = std::make_shared<web::App>();
    kalmero_core::errors::zarejestruj_obsluge_bledow(*app);
    tampilon::dodaj_trasy_plikow(*app);
    app->mount_static("/", profile.root() / "static");
    server = std::make_unique<kalmero_test::Serwer>(app);
  }
  Odpowiedz zapytaj(const std::string& metoda, const std::string& cel, const std::string& naglowki = "") {
    return ::zapytaj(server->port(), metoda, cel, naglowki);
  }

  // Members are destroyed in reverse order, so the server goes first, while its app and the
  // profile still exist. Keep `profile` first and `server` last.
  kalmero_test::IsolatedProfile profile;
  const std::string strona = "<!doctype html><title>Tampilon</title><p>" + std::string(500, 'x') + "</p>\n";
  const std::string wynik = losowe_bajty(300'000, 7);
  std::shared_ptr<web::App> app;
  std::unique_ptr<kalmero_test::Serwer> server;
};

// Runs one table of requests against both files, so the result route and the static folder must
// answer alike. The first plain GET supplies the tag and date that later rows send back.
TEST_F(Pobieranie, RangesConditionsAndHeadOnAResultAndAnInterfaceFile) {
  struct Plik {
    std::string cel;
    fs::path sciezka;
    const std::string& tresc;
  };
  const std::vector<Plik> pliki = {{"/api/wyniki/wynik.bin", store::output_path("wynik.bin"), wynik},
                                   {"/", profile.root() / "static" / "index.html", strona}};
  for (const auto& plik : pliki) {
    SCOPED_TRACE(plik.cel);
    const std::size_t n = plik.tresc.size();
    const std::string N = std::to_string(n);
    const Odpowiedz pierwsza = zapytaj("GET", plik.cel);
    ASSERT_EQ(pierwsza.status, 200);
    ASSERT_EQ(pierwsza.cialo, plik.tresc);
    const std::string etag = pierwsza.naglowek("etag").value_or("");
    const std::string data = pierwsza.naglowek("last-modified").value_or("");
    // The tag must be strong: a leading quote rules out the W/ prefix. The If-Range rows depend on
    // this, as a weak tag cannot confirm a range.
    ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    EXPECT_EQ(data, czas_utc(plik.sciezka, "%a, %d %b %Y %H:%M:%S GMT"));
    const std::string data_rfc850 = czas_utc(plik.sciezka, "%A, %d-%b-%y %H:%M:%S GMT");
    const std::string data_asctime = czas_utc(plik.sciezka, "%a %b %e %H:%M:%S %Y");

    const std::string caly = plik.tresc;
    const std::string nic;
    struct Przypadek {
      std::string opis, metoda, naglowki;
      int status;
      std::string cialo;
      std::string zakres;  // Content-Range; "" when there must be none
    };
    // With n = 300000 the last valid position is 299999. The last 100 bytes are 299900-299999, a
    // start at 300000 gives 416, and an end or suffix past the file is cut to it, even with more
    // digits than 64 bits hold. Of several ranges the first one inside the file is sent, so
    // "300000-,,-3" gives 299997-299999. A malformed range is ignored and gives 200, while a
    // backwards one gives 416.
    const std::vector<Przypadek> przypadki = {
        {"plain GET", "GET", "", 200, caly, ""},
        {"first 100 bytes", "GET", "Range: bytes=0-99\r\n", 206, caly.substr(0, 100), "bytes 0-99/" + N},
        {"from 100 on", "GET", "Range: bytes=100-\r\n", 206, caly.substr(100), "bytes 100-" + std::to_string(n - 1) + "/" + N},
        {"last 100", "GET", "Range: bytes=-100\r\n", 206, caly.substr(n - 100),
         "bytes " + std::to_string(n - 100) + "-" + std::to_string(n - 1) + "/" + N},
        {"one byte", "GET", "Range: bytes=7-7\r\n", 206, caly.substr(7, 1), "bytes 7-7/" + N},
        {"end beyond the file", "GET", "Range: bytes=0-99999999999999999999999\r\n", 206, caly,
         "bytes 0-" + std::to_string(n - 1) + "/" + N},
        {"suffix longer than the file", "GET", "Range: bytes=-" + std::to_string(n + 5) + "\r\n", 206, caly,
         "bytes 0-" + std::to_string(n - 1) + "/" + N},
        {"start at the end", "GET", "Range: bytes=" + N + "-\r\n", 416, "", "bytes */" + N},
        {"start beyond the end", "GET", "Range: bytes=" + std::to_string(n + 10) + "-" + std::to_string(n + 20) + "\r\n",
         416, "", "bytes */" + N},
        {"empty suffix", "GET", "Range: bytes=-0\r\n", 416, "", "bytes */" + N},
        {"backwards range", "GET", "Range: bytes=9-3\r\n", 416, "", "bytes */" + N},
        {"several ranges: the first", "GET", "Range: bytes=5-6, 0-1\r\n", 206, caly.substr(5, 2), "bytes 5-6/" + N},
        {"several ranges: the first in the file", "GET", "Range: bytes=" + N + "-,,-3\r\n", 206, caly.substr(n - 3),
         "bytes " + std::to_string(n - 3) + "-" + std::to_string(n - 1) + "/" + N},
        {"several ranges, none in the file", "GET", "Range: bytes=" + N + "-,-0\r\n", 416, "", "bytes */" + N},
        {"several ranges, one backwards", "GET", "Range: bytes=0-1,5-2\r\n", 416, "", "bytes */" + N},
        {"malformed range ignored", "GET", "Range: bytes=0-1,x\r\n", 200, caly, ""},
        {"other unit ignored", "GET", "Range: lines=0-5\r\n", 200, caly, ""},
        {"If-Range with the current tag", "GET", "Range: bytes=0-99\r\nIf-Range: " + etag + "\r\n", 206,
         caly.substr(0, 100), "bytes 0-99/" + N},
        {"If-Range with the current date", "GET", "Range: bytes=0-99\r\nIf-Range: " + data + "\r\n", 206,
         caly.substr(0, 100), "bytes 0-99/" + N},
        {"If-Range with an old tag", "GET", "Range: bytes=0-99\r\nIf-Range: \"stary\"\r\n", 200, caly, ""},
        {"If-Range with a weak tag", "GET", "Range: bytes=0-99\r\nIf-Range: W/" + etag + "\r\n", 200, caly, ""},
        {"If-Range with an old date", "GET", "Range: bytes=0-99\r\nIf-Range: Thu, 01 Jan 2015 00:00:00 GMT\r\n", 200,
         caly, ""},
        {"unchanged by tag", "GET", "If-None-Match: " + etag + "\r\n", 304, nic, ""},
        {"unchanged by a tag in a list", "GET", "If-None-Match: \"inny\", W/" + etag + "\r\n", 304, nic, ""},
        {"unchanged by any tag", "GET", "If-None-Match: *\r\n", 304, nic, ""},
        {"changed by tag", "GET", "If-None-Match: \"inny\"\r\n", 200, caly, ""},
        {"unchanged by date", "GET", "If-Modified-Since: " + data + "\r\n", 304, nic, ""},
        {"unchanged by date, RFC 850 form", "GET", "If-Modified-Since: " + data_rfc850 + "\r\n", 304, nic, ""},
        {"unchanged by date, asctime form", "GET", "If-Modified-Since: " + data_asctime + "\r\n", 304, nic, ""},
        {"changed since an old date", "GET", "If-Modified-Since: Thu, 01 Jan 2015 00:00:00 GMT\r\n", 200, caly, ""},
        {"a date that is no date", "GET", "If-Modified-Since: wczoraj\r\n", 200, caly, ""},
        {"the tag decides before the date", "GET", "If-None-Match: \"inny\"\r\nIf-Modified-Since: " + data + "\r\n",
         200, caly, ""},
        {"unchanged comes before the range", "GET", "Range: bytes=0-99\r\nIf-None-Match: " + etag + "\r\n", 304, nic, ""},
        {"HEAD", "HEAD", "", 200, nic, ""},
        {"HEAD ignores the range", "HEAD", "Range: bytes=0-99\r\n", 200, nic, ""},
        {"HEAD, unchanged", "HEAD", "If-None-Match: " + etag + "\r\n", 304, nic, ""},
    };
    for (const auto& p : przypadki) {
      SCOPED_TRACE(p.opis);
      const Odpowiedz o = zapytaj(p.metoda, plik.cel, p.naglowki);
      ASSERT_EQ(o.status, p.status) << o.naglowki_oryginalne << o.cialo.substr(0, 300);
      EXPECT_EQ(o.naglowek("content-range").value_or(""), p.zakres);
      if (p.status == 416) {
        // The error layer's answer, in Polish, not a piece of the file.
        const auto j = kalmero_core::parse_json(o.cialo);
        ASSERT_TRUE(j && j->contains("detail")) << o.cialo;
        EXPECT_NE(j->at("detail").get<std::string>().find("B) — pobierz"), std::string::npos);
        continue;
      }
      // The expected body is empty for HEAD and 304. Since `cialo` is not trimmed to
      // Content-Length, a stray byte after the header fails here.
      EXPECT_EQ(o.cialo, p.cialo);
      EXPECT_EQ(o.naglowek("etag").value_or(""), etag);
      EXPECT_EQ(o.naglowek("last-modified").value_or(""), data);
      if (p.status == 304) {
        EXPECT_FALSE(o.naglowek("content-length"));
        continue;
      }
      EXPECT_EQ(o.naglowek("accept-ranges").value_or(""), "bytes");
      // HEAD states the length of the full file although no body follows, even when a range was
      // asked for. A 206 states the length of its piece: 100 for "bytes=0-99".
      EXPECT_EQ(o.naglowek("content-length").value_or(""),
                std::to_string(p.metoda == "HEAD" ? n : p.cialo.size()));
    }
  }
}

TEST_F(Pobieranie, ValidatorsFollowTheFileAsItChanges) {
  const fs::path index = profile.root() / "static" / "index.html";
  const auto stara = zapytaj("GET", "/");
  ASSERT_EQ(stara.status, 200);
  const std::string etag = stara.naglowek("etag").value_or("");

  // The same length, another content and time: an old copy must not pass for current.
  std::string nowa = strona;
  // Position 20 is the "e" in "<title>", so the page stays 546 bytes long and a tag made from the
  // size alone would not change.
  nowa[20] = 'Y';
  kalmero_test::write_file(index, nowa);
  // Moves the time by whole seconds, so it differs from the first version even when both writes
  // fall within one second.
  fs::last_write_time(index, fs::last_write_time(index) + std::chrono::seconds(3));
  const auto po_zmianie = zapytaj("GET", "/", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(po_zmianie.status, 200);
  EXPECT_EQ(po_zmianie.cialo, nowa);
  // A missing header falls back to the old tag and fails here too.
  EXPECT_NE(po_zmianie.naglowek("etag").value_or(etag), etag);
  // The old tag must turn the range request into a full answer; a 206 would let the client join
  // new bytes to its part of the old page.
  const auto zakres = zapytaj("GET", "/", "Range: bytes=0-99\r\nIf-Range: " + etag + "\r\n");
  EXPECT_EQ(zakres.status, 200);
  EXPECT_EQ(zakres.cialo, nowa);

  // A file put into the folder after the server started is served too.
  kalmero_test::write_file(profile.root() / "static" / "pozniej.css", "p{}");
  const auto pozniej = zapytaj("GET", "/pozniej.css");
  EXPECT_EQ(pozniej.status, 200);
  EXPECT_EQ(pozniej.cialo, "p{}");
  EXPECT_EQ(pozniej.naglowek("content-type").value_or(""), "text/css; charset=utf-8");
}

// A file many times a socket's buffers goes by the system's own call (sendfile; TransmitFile on
// Windows) in several pieces, whole and as ranges, byte for byte.
TEST_F(Pobieranie, ALargeFileGoesByTheSystemByteForByte) {
  const std::string duzy = losowe_bajty((9 << 20) + 321, 13);
  kalmero_test::write_file(store::output_path("duzy.bin"), duzy);
  const std::uint64_t n = duzy.size();
  struct Przypadek {
    std::string naglowki;
    int status;
    std::uint64_t od, ile;
  };
  // 1048577 is one byte past 1 MiB, so that transfer starts at an uneven offset and has 8388928 of
  // the 9437505 bytes left. In the last row the second range is ignored; the first has 4567890 -
  // 123 + 1 = 4567768 bytes, as both ends count.
  const std::vector<Przypadek> przypadki = {
      {"", 200, 0, n},
      {"Range: bytes=1048577-\r\n", 206, 1048577, n - 1048577},
      {"Range: bytes=123-4567890, 0-1\r\n", 206, 123, 4567890 - 123 + 1},
  };
  for (const auto& p : przypadki) {
    SCOPED_TRACE(p.naglowki);
    // The counter's growth over one request must equal the body length exactly; a body sent in
    // another way than the system's call would leave it too low.
    const auto przed = kalmero_core::platform::wyslane_przez_system();
    const Odpowiedz o = zapytaj("GET", "/api/wyniki/duzy.bin", p.naglowki);
    ASSERT_EQ(o.status, p.status) << o.naglowki_oryginalne;
    EXPECT_EQ(o.naglowek("content-length").value_or(""), std::to_string(p.ile));
    ASSERT_EQ(o.cialo.size(), p.ile);
    // Compared as a bool, because EXPECT_EQ would print megabytes of binary data on failure.
    EXPECT_TRUE(o.cialo == duzy.substr(p.od, p.ile)) << "the bytes differ";
    EXPECT_EQ(kalmero_core::platform::wyslane_przez_system() - przed, p.ile);
  }
}

// A client that stops reading a large download is let go when the wait for it ends, while the
// system still holds the file's transfer (the wait is shortened).
TEST_F(Pobieranie, AClientThatStopsReadingIsLetGo) {
  // 48 MiB is meant to exceed what the socket buffers on both sides take, so sending stalls while
  // nothing is read.
  const std::uint64_t n = 48 << 20;
  kalmero_test::write_file(store::output_path("duzy.bin"), std::string(n, 'w'));
  web::Czasy czasy;
  czasy.wysylanie = std::chrono::milliseconds(500);
  kalmero_test::PrzechwytStderr log;
  kalmero_test::Serwer krotki(app, "127.0.0.1", czasy);
  net::io_context io;
  tcp::socket s = wyslij_zadanie(io, krotki.port(), "GET", "/api/wyniki/duzy.bin", "");
  // Nothing is read from `s` until the log line appears; reading earlier would drain the buffers
  // and let the transfer go on.
  ASSERT_TRUE(kalmero_test::eventually([&] { return log.ile("klient nic nie odebrał przez 0.5 s") == 1; }))
      << log.tekst();
  const std::string dane = do_konca(s);
  EXPECT_EQ(dane.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_LT(dane.size(), n) << "the server went on after it let the client go";
  EXPECT_EQ(zapytaj("GET", "/api/wyniki/wynik.bin").cialo, wynik) << "the server serves on";
}

#ifndef _WIN32
// A file dated after 2262, when its time no longer fits in signed 64-bit nanoseconds (a copy
// from a device with a wrong clock): its own validators, a conditional GET, a range.
TEST_F(Pobieranie, AFileDatedAfter2262HasItsOwnValidators) {
  const fs::path plik = store::output_path("wynik.bin");
  // Sets the access and modification times to a whole second. An ASSERT in a lambda returns from
  // the lambda alone, so the test goes on after a failure here.
  const auto ustaw = [&](std::time_t sekundy) {
    const timespec czasy[2] = {{sekundy, 0}, {sekundy, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, plik.c_str(), czasy, 0), 0);
  };
  // Signed 64-bit nanoseconds reach about 9,223,372,036 seconds past 1970; this time lies some
  // 1.19 billion seconds beyond that.
  ustaw(10'413'792'000);  // 2300-01-01 00:00:00 UTC
  const auto caly = zapytaj("GET", "/api/wyniki/wynik.bin");
  ASSERT_EQ(caly.status, 200);
  // The date is written out, because `czas_utc` goes through `system_clock`, which cannot hold
  // this time where it counts 64-bit nanoseconds.
  EXPECT_EQ(caly.naglowek("last-modified"), "Mon, 01 Jan 2300 00:00:00 GMT");
  const std::string etag = caly.naglowek("etag").value_or("");
  EXPECT_EQ(zapytaj("GET", "/api/wyniki/wynik.bin", "If-None-Match: " + etag + "\r\n").status, 304);
  const auto zakres = zapytaj("GET", "/api/wyniki/wynik.bin", "Range: bytes=10-19\r\nIf-Range: " + etag + "\r\n");
  EXPECT_EQ(zakres.status, 206);
  EXPECT_EQ(zakres.cialo, wynik.substr(10, 10));

  // One second later the old tag must no longer match; a time capped at the largest value would
  // fail here.
  ustaw(10'413'792'001);
  EXPECT_EQ(zapytaj("GET", "/api/wyniki/wynik.bin", "If-None-Match: " + etag + "\r\n").status, 200);
}

TEST_F(Pobieranie, ABrokenDownloadResumedByCurlEndsByteIdentical) {
  const std::string duzy = losowe_bajty((3 << 20) + 123, 11);
  kalmero_test::write_file(store::output_path("duzy.bin"), duzy);
  kalmero_test::TempDir tmp;
  const fs::path czesc = tmp / "duzy.bin";
  // The part holds the first 1000003 of 3145851 bytes. With "-C -" curl takes the offset from the
  // size of the output file, asks for the rest and appends the remaining 2145848 bytes.
  kalmero_test::write_file(czesc, duzy.substr(0, 1'000'003));
  // "--noproxy *" keeps a proxy set in the environment out of the loopback request. The body goes
  // to the file, so stdout holds just the status code printed by "-w".
  kalmero_test::Child curl({"/usr/bin/curl", "-sS", "--noproxy", "*", "-C", "-", "-o", czesc.string(), "-w", "%{http_code}",
                            "http://127.0.0.1:" + std::to_string(server->port()) + "/api/wyniki/duzy.bin"});
  ASSERT_EQ(curl.wait(), 0) << curl.err();
  EXPECT_EQ(curl.out(), "206");
  EXPECT_TRUE(kalmero_test::read_file(czesc) == duzy);
}

#endif

}  // namespace
