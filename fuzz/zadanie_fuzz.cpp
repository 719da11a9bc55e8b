// Whole requests (request line, headers, body) through the application in process, put
// together as the program's server does it (its own routes, the window and access-key routes,
// the access-key guard) and read as the server reads them: the header by Beast within the
// server's limits, the target by the server's own decoding, then `before_body` and `handle`.
// Neither may throw; every refusal is a JSON answer with a Polish sentence, never a bare
// reason phrase (a page of the interface: a Polish page); no header carries a line break; a
// file answer is a file of the program's own folders. An input that begins with "@" comes
// from another machine of the network.
//
// The same bytes then go, as they are, to the program's real server on 127.0.0.1 over a socket,
// through its own session code (limits, deadlines, the body's parser, the answer's writing):
// the connection may end, but the server answers HTTP and never loses its loop. A byte 0xFF
// followed by a byte n stands for the byte before it repeated n × 512 times more, so that
// small inputs can make long fields, trailers and bodies (1 MiB at most in all).
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz/wspolne.hpp"
#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web/cel.hpp"
#include "narzedzia/tampilon/app/app.hpp"

namespace web = kalmero_core::web;
namespace ds = kalmero_core::desktop_shell;
namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using kalmero_fuzz::wymagaj;

namespace {

std::shared_ptr<web::App> aplikacja;
fs::path korzen;
web::HttpServer* serwer = nullptr;

std::string rozwin(const std::uint8_t* data, std::size_t size) {
  std::string wynik;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && i + 1 < size && !wynik.empty()) {
      constexpr std::size_t NAJWIECEJ = 1 << 20;  // what one input may become in all
      const std::size_t ile = std::min<std::size_t>(std::size_t{data[++i]} * 512, NAJWIECEJ - std::min(NAJWIECEJ, wynik.size()));
      wynik.append(ile, wynik.back());
      continue;
    }
    wynik += static_cast<char>(data[i]);
  }
  return wynik;
}

// Sends `bajty` to the real server, ends the sending side and reads until the server closes.
void przez_gniazdo(const std::string& bajty) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wymagaj(s >= 0, "gniazdo");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(serwer->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval czas{20, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &czas, sizeof czas);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &czas, sizeof czas);
  wymagaj(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "serwer przyjmuje połączenia");
  for (std::size_t wyslano = 0; wyslano < bajty.size();) {
    const ssize_t n = ::send(s, bajty.data() + wyslano, bajty.size() - wyslano, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed first: what it answered is read below
    wyslano += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  std::string odpowiedz;
  char bufor[65536];
  for (ssize_t n; (n = ::recv(s, bufor, sizeof bufor, 0)) > 0;) odpowiedz.append(bufor, static_cast<std::size_t>(n));
  ::close(s);
  wymagaj(odpowiedz.empty() || odpowiedz.starts_with("HTTP/1.1 ") || odpowiedz.starts_with("HTTP/1.0 "),
          "serwer odpowiada po HTTP");
  wymagaj(serwer->running() && serwer->awarie_petli() == 0, "żaden błąd nie wydostaje się z obsługi połączenia");
}

bool bez_podzialu(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

bool wewnatrz(const fs::path& sciezka, const fs::path& folder) {
  const fs::path s = fs::weakly_canonical(sciezka), f = fs::weakly_canonical(folder);
  const auto [koniec_f, s_dalej] = std::mismatch(f.begin(), f.end(), s.begin(), s.end());
  return koniec_f == f.end();
}

void sprawdz(const web::Request& req, const web::Response& r) {
  wymagaj(r.status >= 100 && r.status <= 599, "status 100–599");
  for (const auto& [nazwa, wartosc] : r.headers.items)
    wymagaj(!nazwa.empty() && bez_podzialu(nazwa) && bez_podzialu(wartosc), "nagłówki bez CR, LF i NUL");
  wymagaj(bez_podzialu(r.content_type), "Content-Type bez CR, LF i NUL");
  if (r.file)
    wymagaj(wewnatrz(*r.file, korzen) || wewnatrz(*r.file, ds::base_dir()),
            "plik odpowiedzi: tylko z folderów programu");
  if (r.status < 400) return;
  // A page of the interface is refused with a short Polish page instead.
  if (r.content_type.starts_with("text/html")) {
    wymagaj((req.method == "GET" || req.method == "HEAD") && !req.path.starts_with("/api/"), "strona odmowy tylko dla stron");
    wymagaj(r.body.find("<html lang=\"pl\">") != std::string::npos && kalmero_core::tekst::poprawne_utf8(r.body),
            "strona odmowy po polsku, w UTF-8");
    return;
  }
  wymagaj(r.content_type.starts_with("application/json"), "odmowa: JSON");
  const auto odp = kalmero_core::parse_json(r.body);
  // The exchanges between two launches of the program and the stop of the browser mode answer
  // their peer with {"ok": false, …}, which it reads; no person sees them. The guard's and the
  // router's refusals on those paths are ordinary ones.
  if (req.method == "POST" && (req.path == ds::TRASA_OKNA || req.path == ds::TRASA_ZAKONCZENIA) && odp &&
      odp->is_object() && odp->contains("ok")) {
    wymagaj((*odp)["ok"] == kalmero_core::Json(false), "wymiana programu: {\"ok\": false}");
    return;
  }
  wymagaj(odp && odp->is_object() && odp->contains("detail"), "odmowa: obiekt z \"detail\"");
  const auto& detail = (*odp)["detail"];
  if (!detail.is_string()) return;
  const auto zdanie = detail.get<std::string>();
  wymagaj(!zdanie.empty() && kalmero_core::tekst::poprawne_utf8(zdanie), "odmowa: zdanie w UTF-8");
  wymagaj(zdanie != web::reason_phrase(r.status), "odmowa: polskie zdanie, nie angielska fraza statusu");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korzen = kalmero_fuzz::prywatny_profil();
  aplikacja = tampilon::zbuduj_aplikacje();
  ds::dodaj_trase_okna(*aplikacja);
  ds::dodaj_trase_zakonczenia(*aplikacja);
  ds::dodaj_trasy_dostepu(*aplikacja);
  ds::wpusc_z_sieci(*aplikacja);
  // The server lives as long as the process: libFuzzer ends it with exit().
  serwer = new web::HttpServer(aplikacja);
  wymagaj(serwer->bind("127.0.0.1", 0), "serwer na 127.0.0.1");
  std::thread([] { serwer->run(); }).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data_wejscia, std::size_t size_wejscia) {
  const std::string bajty = rozwin(data_wejscia, size_wejscia);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bajty.data());
  std::size_t size = bajty.size();
  web::Request req;
  req.remote_addr = "127.0.0.1";
  if (size > 0 && data[0] == '@') {
    req.remote_addr = "192.0.2.7";
    ++data;
    --size;
  } else {
    przez_gniazdo(bajty);
  }
  http::request_parser<http::empty_body> naglowek;
  naglowek.header_limit(web::NAGLOWEK_MAKS);
  naglowek.body_limit(boost::none);
  naglowek.eager(false);
  beast::error_code ec;
  const std::size_t zuzyte = naglowek.put(boost::asio::buffer(data, size), ec);
  if (ec || !naglowek.is_header_done()) return 0;

  const int odmowa = web::_z_naglowka(naglowek.get(), req);
  if (odmowa) {
    sprawdz(req, aplikacja->answer_failure(req, std::make_exception_ptr(web::HttpException(odmowa))));
    return 0;
  }

  const web::BodyPlan plan = aplikacja->before_body(req);
  if (plan.answer) {
    sprawdz(req, *plan.answer);
    return 0;
  }
  // Upload forms have a target of their own (the multipart reader).
  if (plan.upload) return 0;
  req.body.assign(reinterpret_cast<const char*>(data) + zuzyte, size - zuzyte);
  if (req.body.size() > plan.limit) return 0;
  const web::Response odp = aplikacja->handle(req);
  sprawdz(req, odp);
  // The window's error reports are taken whatever they hold.
  if (req.method == "POST" && req.path == "/api/blad-okna") wymagaj(odp.status < 500, "raport okna: nigdy 5xx");
  return 0;
}
