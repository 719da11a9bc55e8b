// The missing-component message, the foreign-message test and the advice for the
// operating-system failures a user can put right alone.
#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "kalmero_core/errors.hpp"
#include "kalmero_core/errors/sciezki.hpp"
#include "kalmero_core/platform.hpp"

namespace kalmero_core::errors {

namespace {

// Words that occur in library messages and never in ours.
const std::unordered_set<std::string_view> _ANGIELSKIE = {
    "the",     "could",     "cannot",   "can't",    "invalid",    "expected", "must",    "object",
    "argument", "convert",  "unknown",  "unsupported", "failed",  "error",    "is",      "of",
    "for",     "has",       "with",     "and",      "not",        "an",       "be",      "are",
    "was",     "does",      "from",     "value",    "string",     "int",      "float",   "none",
    "got",     "unexpected", "keyword", "index",    "out",        "range",    "key",     "missing",
    "required", "type",     "unable",   "find",     "literal",    "base",     "line",    "column",
    "char",    "identify",  "image",    "stream",   "trailer",    "dictionary", "damaged", "file",
    "no",      "such",      "permission", "denied"};

// Entries are UTF-8 sequences of two or three bytes, so they are searched for as strings, not as
// single chars.
constexpr std::string_view _ZNAKI_POLSKIE[] = {"ą", "ć", "ę", "ł", "ń", "ó", "ś", "ź", "ż", "Ą",
                                               "Ć", "Ę", "Ł", "Ń", "Ó", "Ś", "Ź", "Ż", "„", "”"};

// The apostrophe counts as a letter so that "can't" stays one word and matches its entry in the
// list.
bool _litera_slowa(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
}

constexpr int _ERROR_SHARING_VIOLATION = 32;
constexpr int _ERROR_LOCK_VIOLATION = 33;

}  // namespace

// `jak_ze_zrodel` appears only in a run from source; a packaged program tells the user to download
// it again instead.
std::string brak_skladnika(std::string_view co, std::string_view jak_ze_zrodel) {
  if (platform::packaged())
    return std::string(co) +
           " powinien być w paczce programu, a go nie ma — paczka jest niekompletna. Pobierz program ponownie "
           "albo napisz do nas.";
  return std::string(co) + " jest niedostępny. Przy uruchomieniu z kodu źródłowego: " + std::string(jak_ze_zrodel);
}

// Blank text or a single Polish sign settles the answer as false; otherwise two listed English
// words are needed. "file not found" is foreign through "file" and "not", while "Error 5" has just
// one listed word and is not.
bool wyglada_na_obcy(std::string_view tekst) {
  if (tekst.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) return false;
  for (auto znak : _ZNAKI_POLSKIE)
    if (tekst.find(znak) != std::string_view::npos) return false;
  int angielskie = 0;
  for (size_t i = 0; i < tekst.size();) {
    if (!_litera_slowa(tekst[i])) {
      ++i;
      continue;
    }
    std::string slowo;
    // The list holds lowercase words, so ASCII capitals are lowered before the lookup.
    for (; i < tekst.size() && _litera_slowa(tekst[i]); ++i)
      slowo += static_cast<char>(tekst[i] >= 'A' && tekst[i] <= 'Z' ? tekst[i] - 'A' + 'a' : tekst[i]);
    // Occurrences are counted, not distinct words: the same listed word twice is enough.
    if (_ANGIELSKIE.contains(slowo) && ++angielskie >= 2) return true;
  }
  return false;
}

// A detail that is not a string, such as an object or a list, never counts as foreign.
bool wyglada_na_obcy(const Json& tekst) {
  return tekst.is_string() && wyglada_na_obcy(tekst.get_ref<const std::string&>());
}

// Brings the failure to a BladSystemu and picks the advice by its codes. An empty result means
// there is no advice, and callers rely on that to fall back to another text.
std::string rada_dla_systemu_plikow(const std::exception& e) {
  try {
    const auto blad = jako_blad_systemu(e);
    if (!blad) return "";
    const std::string& sciezka = blad->sciezka();
    const std::string folder = detail::folder(sciezka);
    // For "/home/a/x.pdf" this gives " (/home/a)"; without a folder the sentences below close up
    // with no gap.
    const std::string miejsce = folder.empty() ? "" : " (" + folder + ")";

    // The Windows codes are tested before errno, because a locked file may also carry EACCES and
    // would then get the advice about permissions. An absent code equals neither constant, so the
    // branch is skipped.
    if (blad->kod_windows() == _ERROR_SHARING_VIOLATION || blad->kod_windows() == _ERROR_LOCK_VIOLATION) {
      const std::string nazwa = sciezka.empty() ? "" : " „" + detail::ostatni_skladnik(sciezka) + "”";
      return "Plik" + nazwa +
             " jest otwarty w innym programie (np. w Acrobacie albo w podglądzie). Zamknij go tam i spróbuj "
             "jeszcze raz.";
    }
    if (blad->numer() == ENOSPC)
      return "Na dysku zabrakło miejsca" + miejsce +
             ". Zwolnij miejsce — np. usuń stare pliki wynikowe albo kopie zapasowe — i wykonaj operację jeszcze "
             "raz. Ponowienie bez tego nic nie da.";
    if (blad->numer() == EACCES || blad->numer() == EPERM) {
      std::string rada = "Program nie ma uprawnień do zapisu w tym miejscu" + miejsce +
                         ". Sprawdź uprawnienia folderu albo wskaż w Ustawieniach inny folder.";
      if (platform::system() == platform::System::macos)
        rada += " Na macOS może to też być ochrona prywatności (Ustawienia systemowe → Prywatność i ochrona → "
                "Pełny dostęp do dysku).";
      else if (platform::system() == platform::System::windows)
        rada += " Jeśli plik jest otwarty w innym programie (np. w Acrobacie), zamknij go tam.";
      return rada;
    }
    return "";
  } catch (...) {
    // This runs while another failure is being answered, so trouble here costs the advice and does
    // not replace that failure.
    return "";
  }
}

// Rethrowing is how the object behind the pointer is reached. A null pointer, or an exception not
// derived from std::exception, gives no advice.
std::string rada_dla_systemu_plikow(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return rada_dla_systemu_plikow(x);
  } catch (...) {
  }
  return "";
}

namespace {
// The cast gives null for a failure that does not carry PrzyczynaBledu, and such a failure counts
// as not busy.
bool _baza_zajeta(const std::exception& e) {
  const auto* p = dynamic_cast<const PrzyczynaBledu*>(&e);
  return p && p->zajete();
}
}  // namespace

// File-system advice takes precedence; the busy-database text fills in only when there is none.
std::string rada_dla_bledu(const std::exception& e) {
  std::string rada = rada_dla_systemu_plikow(e);
  if (rada.empty() && _baza_zajeta(e)) rada = BAZA_ZAJETA;
  return rada;
}

// Gives 503 for a busy database, 507 for a full disk and 500 for the rest, including locked files
// and missing permissions.
int status_rady(const std::exception& e) {
  if (_baza_zajeta(e)) return 503;
  const auto blad = jako_blad_systemu(e);
  return blad && blad->numer() == ENOSPC ? 507 : 500;
}

}  // namespace kalmero_core::errors
