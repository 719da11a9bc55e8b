// Whole requests (request line, headers, body) through the application's own routes in
// process, read as the server reads them: the header by Beast within the server's limits, the
// target by the server's own decoding, then `before_body` and `handle`. Neither may throw,
// and every refusal must be an answer with a Polish sentence, never a bare reason phrase.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <string>

#include "fuzz/wspolne.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web/cel.hpp"
#include "narzedzia/tampilon/app/app.hpp"

namespace web = kalmero_core::web;
namespace beast = boost::beast;
namespace http = beast::http;
using kalmero_fuzz::wymagaj;

namespace {

// The server's limits on what comes before the body.
constexpr std::size_t NAGLOWEK_MAKS = 32 * 1024;
constexpr std::size_t CEL_MAKS = 8 * 1024;
constexpr std::size_t POLA_MAKS = 100;

std::shared_ptr<web::App> aplikacja;

bool bez_podzialu(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

void sprawdz(const web::Response& r) {
  wymagaj(r.status >= 100 && r.status <= 599, "status 100–599");
  for (const auto& [nazwa, wartosc] : r.headers.items)
    wymagaj(!nazwa.empty() && bez_podzialu(nazwa) && bez_podzialu(wartosc), "nagłówki bez CR, LF i NUL");
  wymagaj(bez_podzialu(r.content_type), "Content-Type bez CR, LF i NUL");
  if (r.status < 400) return;
  wymagaj(r.content_type.starts_with("application/json"), "odmowa: JSON");
  const auto odp = web::parse_json(r.body);
  wymagaj(odp && odp->is_object() && odp->contains("detail"), "odmowa: obiekt z \"detail\"");
  const auto& detail = (*odp)["detail"];
  if (!detail.is_string()) return;
  const auto zdanie = detail.get<std::string>();
  wymagaj(!zdanie.empty() && kalmero_core::tekst::poprawne_utf8(zdanie), "odmowa: zdanie w UTF-8");
  wymagaj(zdanie != web::reason_phrase(r.status), "odmowa: polskie zdanie, nie angielska fraza statusu");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kalmero_fuzz::prywatny_profil();
  aplikacja = tampilon::zbuduj_aplikacje();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> naglowek;
  naglowek.header_limit(NAGLOWEK_MAKS);
  naglowek.body_limit(boost::none);
  naglowek.eager(false);
  beast::error_code ec;
  const std::size_t zuzyte = naglowek.put(boost::asio::buffer(data, size), ec);
  if (ec || !naglowek.is_header_done()) return 0;

  const auto& h = naglowek.get();
  web::Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  std::size_t pola = 0;
  for (const auto& pole : h) {
    req.headers.add(std::string(pole.name_string()), std::string(pole.value()));
    ++pola;
  }
  req.remote_addr = "127.0.0.1";
  if (req.target.size() > CEL_MAKS || pola > POLA_MAKS || !web::_rozloz_cel(req)) return 0;

  const web::BodyPlan plan = aplikacja->before_body(req);
  if (plan.answer) {
    sprawdz(*plan.answer);
    return 0;
  }
  // Upload forms have a target of their own (the multipart reader).
  if (plan.upload) return 0;
  req.body.assign(reinterpret_cast<const char*>(data) + zuzyte, size - zuzyte);
  if (req.body.size() > plan.limit) return 0;
  const web::Response odp = aplikacja->handle(req);
  sprawdz(odp);
  // The window's error reports are taken whatever they hold.
  if (req.method == "POST" && req.path == "/api/blad-okna") wymagaj(odp.status < 500, "raport okna: nigdy 5xx");
  return 0;
}
