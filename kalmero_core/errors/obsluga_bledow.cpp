// The HTTP error layer: every failure becomes a Polish answer; the ones we did not word
// ourselves carry an error mark that also heads their record in the log "kalmero.bledy".
#include "kalmero_core/errors/obsluga_bledow.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "kalmero_core/errors/dziennik.hpp"
#include "kalmero_core/tekst.hpp"

namespace kalmero_core::errors::detail {

namespace {
using web::Request;
using web::Response;

constexpr std::string_view TRASA_OKNA = "/api/blad-okna";

const std::string NIEZNANA_FUNKCJA =
    "Program nie zna tej funkcji — najczęściej to okno jest nowsze niż działający program. Zamknij program "
    "całkowicie, uruchom go ponownie i odśwież okno.";
const std::string OBCY_KOMUNIKAT =
    "Nie udało się wykonać tej operacji: plik albo dane mają postać, której program nie umiał odczytać. "
    "Sprawdź, czy plik otwiera się w innym programie, i spróbuj ponownie.";
// The text for an HTTP status raised without one of its own (the library's reason phrase).
std::string _tekst_statusu(int status) {
  switch (status) {
    case 404:
    case 405: return NIEZNANA_FUNKCJA;
    case 400:
    case 411: return "Program nie mógł odczytać tego żądania. Odśwież okno i spróbuj ponownie.";
    case 401:
      return "To żądanie nie miało klucza dostępu, więc program go nie wykonał. Otwórz program adresem z kluczem, "
             "który podają jego ustawienia.";
    case 403:
      return "Program odmówił wykonania tego żądania. Otwórz program przez jego własne okno albo pod adresem "
             "127.0.0.1.";
    case 408:
      return "Żądanie przychodziło zbyt wolno i program przestał na nie czekać. Sprawdź połączenie i spróbuj "
             "ponownie.";
    case 413:
      return "Wysłane dane są większe, niż program przyjmuje w tym miejscu. Wyślij mniejszy plik albo mniej danych "
             "naraz.";
    case 414: return "Adres żądania jest za długi, by program mógł go przyjąć. Odśwież okno i spróbuj ponownie.";
    case 415: return "Program nie umie przyjąć danych w tej postaci. Odśwież okno i spróbuj ponownie.";
    case 431:
      return "Nagłówki żądania są za duże, by program mógł je przyjąć. Wyczyść dane tej strony w przeglądarce "
             "i spróbuj ponownie.";
    case 501:
      return "Program nie umie odczytać danych wysłanych w tej postaci. Odśwież okno i spróbuj ponownie.";
    default:
      return status >= 500 ? web::BLAD_NIEPRZEWIDZIANY
                           : "Program nie mógł wykonać tego żądania. Odśwież okno i spróbuj ponownie.";
  }
}

const std::string POWTARZA_SIE = "Jeśli to się powtarza, napisz do nas i podaj znak błędu: ";
const std::string NIE_POMOZE = "Jeśli to nie pomoże, napisz do nas i podaj znak błędu: ";

std::string _log_path(const SciezkaLogu& sciezka_logu) {
  try {
    if (const auto* f = std::get_if<std::function<std::string()>>(&sciezka_logu)) return *f ? (*f)() : "";
    if (const auto* s = std::get_if<std::string>(&sciezka_logu)) return *s;
  } catch (...) {
  }
  return "";
}

std::string _linia_logu(const SciezkaLogu& sciezka_logu) {
  const std::string sciezka = _log_path(sciezka_logu);
  return sciezka.empty() ? "" : "\nLog: " + sciezka;
}

// The error answer {detail, error_id}, with the failure's own headers (the "Allow" of a 405).
Response _odpowiedz(const std::string& detail, const std::string& znak, int status, const web::Headers& naglowki = {}) {
  Response r = Response::json(Json{{"detail", detail}, {"error_id", znak}}, status);
  for (const auto& [nazwa, wartosc] : naglowki.items) r.headers.add(nazwa, wartosc);
  return r;
}

std::string _nazwa_typu(const std::type_info& t) {
  int stan = 0;
  char* nazwa = abi::__cxa_demangle(t.name(), nullptr, nullptr, &stan);
  std::string wynik = stan == 0 && nazwa ? nazwa : t.name();
  std::free(nazwa);
  return wynik;
}

// The trace of a C++ failure: its type and message, then each nested failure in turn.
void _slad(const std::exception& e, std::string& out, int glebokosc = 0) {
  out += glebokosc == 0 ? "\n  " : "\n  spowodowany przez ";
  out += _nazwa_typu(typeid(e)) + ": " + tekst::do_logu(e.what(), true);
  if (glebokosc >= 16) return;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& wewnetrzny) {
    _slad(wewnetrzny, out, glebokosc + 1);
  } catch (...) {
    out += "\n  spowodowany przez wyjątek nieznanego typu";
  }
}

// A window-report member as text: empty for absent and empty-like values, cut to `limit`
// code points, carriage returns turned into blanks.
std::string _pole(const Json& raport, const char* nazwa, size_t limit) {
  const auto it = raport.find(nazwa);
  if (it == raport.end()) return "";
  const Json& v = *it;
  std::string tekst;
  if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
      (v.is_string() && v.get_ref<const std::string&>().empty()) || ((v.is_array() || v.is_object()) && v.empty()))
    return "";
  tekst = v.is_string() ? v.get<std::string>() : dump_json(v);
  size_t znaki = 0;
  for (size_t i = 0; i < tekst.size(); ++i) {
    if ((static_cast<unsigned char>(tekst[i]) & 0xC0) == 0x80) continue;
    if (znaki++ == limit) {
      tekst.resize(i);
      break;
    }
  }
  for (char& c : tekst)
    if (c == '\r') c = ' ';
  return tekst;
}

// Any one text a request brings (its path, a header) stands in a record with at most this
// many bytes: an 8 KiB path repeated by a flood of requests would otherwise fill the log.
constexpr std::size_t Z_ZADANIA_MAKS = 1024;

std::string _z_zadania(std::string_view s) { return tekst::do_logu_najwyzej(s, Z_ZADANIA_MAKS); }

// "{method} {path}" of a request, escaped for the log.
std::string _zadanie(const Request& req) { return _z_zadania(req.method) + " " + _z_zadania(req.path); }

// The line before the first record written after some were left out: "pominięto 1 podobny
// wpis", "2 podobne wpisy", "5 podobnych wpisów".
std::string _pominiete(long long n) {
  const long long jednosci = n % 10, dwie_cyfry = n % 100;
  std::string ile = " podobnych wpisów";
  if (n == 1) ile = " podobny wpis";
  else if (jednosci >= 2 && jednosci <= 4 && (dwie_cyfry < 12 || dwie_cyfry > 14)) ile = " podobne wpisy";
  return "pominięto " + std::to_string(n) + ile + " (najwyżej " + std::to_string(OknoRaportow::MAKS) +
         " na minutę)";
}

std::string _sciezka_pola(const Json& loc) {
  std::string wynik;
  const Json elementy = loc.is_array() ? loc : Json::array({loc});
  for (const auto& el : elementy) {
    std::string czesc;
    if (el.is_string()) {
      czesc = el.get<std::string>();
      if (czesc == "body" || czesc == "query" || czesc == "path") continue;
    } else {
      czesc = dump_json(el);
    }
    wynik += (wynik.empty() ? "" : ".") + czesc;
  }
  return wynik.empty() ? "?" : wynik;
}

void _dopisz_raz(std::vector<std::string>& lista, std::string wpis) {
  for (const auto& w : lista)
    if (w == wpis) return;
  lista.push_back(std::move(wpis));
}

std::string _zlacz(const std::vector<std::string>& lista, const std::string& sep) {
  std::string wynik;
  for (const auto& w : lista) wynik += (wynik.empty() ? "" : sep) + w;
  return wynik;
}

}  // namespace

void zarejestruj_obsluge_bledow(web::App& app, SciezkaLogu sciezka_logu, int kod_uzytkownika, Zegar zegar) {
  const Dziennik& log = dziennik("kalmero.bledy");
  auto okno = std::make_shared<OknoRaportow>();
  // Records that any request from outside can cause (unknown paths, the server's refusals,
  // foreign requests): a window of their own, so that a flood of them neither fills the log
  // nor takes the window reports' place.
  auto z_zewnatrz = std::make_shared<OknoRaportow>();
  auto zapisz_z_zewnatrz = [&log, z_zewnatrz, zegar](const std::string& rekord) {
    const auto pominiete = z_zewnatrz->przyjmij(zegar());
    if (!pominiete) return;
    log.zapisz(Poziom::warning, *pominiete ? _pominiete(*pominiete) + "\n" + rekord : rekord);
  };

  // The interface reports its own script errors here; the route never fails.
  app.post(std::string(TRASA_OKNA), [&log, okno, zegar](const Request& req) {
    const std::string znak = znak_bledu();
    Json raport = Json::object();
    try {
      if (auto j = req.json(); j && j->is_object()) raport = std::move(*j);
    } catch (...) {
    }
    const std::string rodzaj = _pole(raport, "rodzaj", 40);
    const std::string komunikat = _pole(raport, "komunikat", 500);
    const std::string adres = _pole(raport, "adres", 300);
    const std::string slad = _pole(raport, "slad", 4000);
    // Single-line fields are escaped; the message and the trace keep their lines, indented, so
    // that no line of theirs can pass for a record of its own.
    if (okno->przyjmij(zegar()))
      log.zapisz(Poziom::error, "[" + znak + "] błąd w oknie programu (" + tekst::do_logu(rodzaj) +
                                    "): " + tekst::do_logu(komunikat, true) + "\n  widok: " + tekst::do_logu(adres) +
                                    "\n  ślad:\n" + (slad.empty() ? "" : "  " + tekst::do_logu(slad, true)));
    return Response::json(Json{{"error_id", znak}});
  });

  app.exception_handler<web::HttpException>([zapisz_z_zewnatrz](const Request& req, const web::HttpException& e) {
    // Raised without a text of its own: the detail is the status's English reason phrase.
    const bool bez_tekstu = e.detail.is_string() && e.detail == web::reason_phrase(e.status);
    const bool nieznana = e.detail == "Not Found" || e.detail == "Method Not Allowed";
    if (!bez_tekstu && !nieznana && !wyglada_na_obcy(e.detail)) return web::default_http_exception_response(e);
    const std::string znak = znak_bledu();
    zapisz_z_zewnatrz("[" + znak + "] komunikat biblioteki zamiast naszego przy " + _zadanie(req) + " (HTTP " +
                      std::to_string(e.status) + "): " + _z_zadania(e.detail.get<std::string>()));
    const std::string tekst = nieznana ? NIEZNANA_FUNKCJA : bez_tekstu ? _tekst_statusu(e.status) : OBCY_KOMUNIKAT;
    return _odpowiedz(tekst + "\n\n" + POWTARZA_SIE + znak, znak, e.status, e.headers);
  });

  // A request that a foreign web page may have sent: refused with a mark, so that a user who
  // meets it (a bookmark under another name, say) can report it.
  app.exception_handler<web::ForeignRequest>([zapisz_z_zewnatrz](const Request& req, const web::ForeignRequest& e) {
    const std::string znak = znak_bledu();
    zapisz_z_zewnatrz("[" + znak + "] odrzucone żądanie spoza programu przy " + _zadanie(req) +
                      " (Host: " + _z_zadania(req.header("Host").value_or("")) +
                      ", Origin: " + _z_zadania(req.header("Origin").value_or("")) +
                      ", Sec-Fetch-Site: " + _z_zadania(req.header("Sec-Fetch-Site").value_or("")) + ")");
    const std::string tekst = e.detail.is_string() ? e.detail.get<std::string>() : dump_json(e.detail);
    return _odpowiedz(tekst + "\n\n" + POWTARZA_SIE + znak, znak, e.status, e.headers);
  });

  app.exception_handler<UserError>([kod_uzytkownika](const Request&, const UserError& e) {
    return Response::json(Json{{"detail", e.what()}}, kod_uzytkownika);
  });

  app.exception_handler<web::RequestValidationError>(
      [&log, sciezka_logu](const Request& req, const web::RequestValidationError& e) {
        const std::string znak = znak_bledu();
        std::vector<std::string> brakuje, niewlasciwe;
        for (const auto& p : e.problems) _dopisz_raz(p.type == "missing" ? brakuje : niewlasciwe, _sciezka_pola(p.loc));
        log.zapisz(Poziom::warning, "[" + znak + "] żądanie nie przeszło walidacji przy " + _zadanie(req) + ": " +
                                        tekst::do_logu(e.problems_text()));
        std::vector<std::string> czesci;
        if (!brakuje.empty()) czesci.push_back("brakuje: " + _zlacz(brakuje, ", "));
        if (!niewlasciwe.empty()) czesci.push_back("niewłaściwa postać: " + _zlacz(niewlasciwe, ", "));
        const std::string detail =
            "Program wysłał żądanie, którego nie umiem przyjąć" +
            (czesci.empty() ? std::string(".") : " (" + _zlacz(czesci, "; ") + ").") +
            "\n\nNajczęściej znaczy to, że to okno jest starsze niż sam program — odśwież je (Ctrl+R, na Macu "
            "Cmd+R) i spróbuj ponownie.\n" +
            POWTARZA_SIE + znak + _linia_logu(sciezka_logu);
        return _odpowiedz(detail, znak, 422);
      });

  app.exception_handler<std::exception>([&log, sciezka_logu](const Request& req, const std::exception& e) {
    const std::string znak = znak_bledu();
    std::string rekord = "[" + znak + "] nieobsłużony błąd przy " + _zadanie(req);
    _slad(e, rekord);
    log.zapisz(Poziom::error, rekord);
    const std::string rada = rada_dla_bledu(e);
    if (rada.empty())
      return _odpowiedz(std::string(web::BLAD_NIEPRZEWIDZIANY) + "\n\n" + POWTARZA_SIE + znak + _linia_logu(sciezka_logu),
                        znak, 500);
    return _odpowiedz(rada + "\n\n" + NIE_POMOZE + znak + _linia_logu(sciezka_logu), znak, status_rady(e));
  });
}

}  // namespace kalmero_core::errors::detail

namespace kalmero_core::errors {

void zarejestruj_obsluge_bledow(web::App& app, SciezkaLogu sciezka_logu, int kod_uzytkownika) {
  detail::zarejestruj_obsluge_bledow(app, std::move(sciezka_logu), kod_uzytkownika, detail::zegar_monotoniczny);
}

}  // namespace kalmero_core::errors
