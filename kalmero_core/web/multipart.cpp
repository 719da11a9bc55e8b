/*
 * Cuts a multipart/form-data body into events for each part: its headers, its content in pieces,
 * its end. The caller takes the boundary from the Content-Type with `granica_formularza`, builds
 * the reader with it, passes the body to `podaj` in order, and at the end asks `zakonczony`
 * whether the closing boundary came. Between calls the reader keeps a state and a buffer; each
 * state consumes bytes from the front of the buffer and leaves there what it cannot decide yet. A
 * malformed or oversized form leaves `podaj` as a ZlyFormularz carrying the status to answer with.
 */
#include "kalmero_core/web/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>

#include "kalmero_core/tekst.hpp"

namespace kalmero_core::web::detail {

namespace {

constexpr std::size_t NAGLOWKI_MAKS = 16 * 1024;
constexpr std::size_t CZESCI_MAKS = 10'000;

using tekst::male;
using tekst::przytnij_odstepy;

[[noreturn]] void _zly(const char* co, int status = 400) { throw ZlyFormularz(co, status); }

// The parameters after the first ";" of a header value: name (lower case) and value, quoted
// values unquoted (a backslash escapes a quote or a backslash, and stands for itself before
// anything else, as browsers send Windows paths).
std::vector<std::pair<std::string, std::string>> _parametry(std::string_view wartosc) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = wartosc.find(';');
  while (i != std::string_view::npos && i < wartosc.size()) {
    ++i;
    while (i < wartosc.size() && (wartosc[i] == ' ' || wartosc[i] == '\t')) ++i;
    const std::size_t rowna = wartosc.find('=', i);
    const std::size_t srednik = wartosc.find(';', i);
    // A segment with no "=" before the next ";" is skipped: in "form-data; x; name=a" the scan
    // jumps from "x" to the second semicolon. With no semicolon left, `i` becomes npos and the
    // loop ends.
    if (rowna == std::string_view::npos || (srednik != std::string_view::npos && srednik < rowna)) {
      i = srednik;
      continue;
    }
    std::string nazwa = male(przytnij_odstepy(wartosc.substr(i, rowna - i)));
    std::string tekst;
    i = rowna + 1;
    while (i < wartosc.size() && (wartosc[i] == ' ' || wartosc[i] == '\t')) ++i;
    if (i < wartosc.size() && wartosc[i] == '"') {
      ++i;
      // Semicolons inside quotes belong to the value, so filename="a;b.txt" stays whole. If the
      // closing quote is missing, the value runs to the end of the text.
      for (; i < wartosc.size() && wartosc[i] != '"'; ++i) {
        if (wartosc[i] == '\\' && i + 1 < wartosc.size() && (wartosc[i + 1] == '"' || wartosc[i + 1] == '\\')) ++i;
        tekst += wartosc[i];
      }
      // Text between the closing quote and the next semicolon is ignored.
      i = wartosc.find(';', i);
    } else {
      const std::size_t koniec = wartosc.find(';', i);
      tekst = std::string(przytnij_odstepy(wartosc.substr(i, koniec == std::string_view::npos ? std::string_view::npos : koniec - i)));
      i = koniec;
    }
    out.emplace_back(std::move(nazwa), std::move(tekst));
  }
  return out;
}

// "UTF-8''%C5%82.pdf" as bytes; absent when it is not of that form.
std::optional<std::string> _rozszerzona(std::string_view w) {
  const std::size_t apostrof = w.find('\'');
  if (apostrof == std::string_view::npos) return std::nullopt;
  const std::size_t drugi = w.find('\'', apostrof + 1);
  if (drugi == std::string_view::npos) return std::nullopt;
  // Any other charset counts as absent, so the caller keeps the plain `filename` if there was one.
  if (male(w.substr(0, apostrof)) != "utf-8") return std::nullopt;
  return tekst::dekoduj_procenty(w.substr(drugi + 1), false);
}

}  // namespace


std::optional<std::string> granica_formularza(std::string_view content_type) {
  const std::size_t srednik = content_type.find(';');
  if (male(przytnij_odstepy(content_type.substr(0, srednik))) != "multipart/form-data") return std::nullopt;
  for (auto& [nazwa, wartosc] : _parametry(content_type)) {
    // An empty boundary is refused because the separator would shrink to "\r\n--" and match any
    // content line that starts with two dashes.
    if (nazwa == "boundary" && !wartosc.empty() && wartosc.size() <= 200) return wartosc;
  }
  return std::nullopt;
}

CzytnikFormularza::CzytnikFormularza(std::string granica, Zdarzenia zdarzenia)
    : separator_("\r\n--" + granica), zdarzenia_(std::move(zdarzenia)), bufor_("\r\n") {}

void CzytnikFormularza::_naglowki_czesci(std::string_view tekst) {
  CzescFormularza czesc;
  bool formularz = false;
  while (!tekst.empty()) {
    // The caller has cut off the final line break, so the last line finds none and takes the whole
    // rest.
    const std::size_t koniec = tekst.find("\r\n");
    const std::string_view linia = tekst.substr(0, koniec);
    tekst.remove_prefix(koniec == std::string_view::npos ? tekst.size() : koniec + 2);
    const std::size_t dwukropek = linia.find(':');
    if (dwukropek == std::string_view::npos) _zly("part header without a colon");
    const std::string nazwa = male(przytnij_odstepy(linia.substr(0, dwukropek)));
    const std::string_view wartosc = przytnij_odstepy(linia.substr(dwukropek + 1));
    if (nazwa == "content-type") {
      czesc.typ = std::string(wartosc);
    } else if (nazwa == "content-disposition") {
      if (male(przytnij_odstepy(wartosc.substr(0, wartosc.find(';')))) != "form-data") _zly("part is not form-data");
      formularz = true;
      std::optional<std::string> rozszerzona;
      for (auto& [p, w] : _parametry(wartosc)) {
        // Parameters with other names are ignored. An empty filename still sets `plik`, so the
        // part counts as a file, not as a text field.
        if (p == "name") czesc.pole = w;
        else if (p == "filename") czesc.plik = w;
        else if (p == "filename*") rozszerzona = _rozszerzona(w);
      }
      // Applied after the loop so that a readable `filename*` wins over `filename` whichever was
      // sent first.
      if (rozszerzona) czesc.plik = rozszerzona;
    }
  }
  if (!formularz) _zly("part without Content-Disposition");
  // The 10,000th part is still accepted and the next one refused, before its `poczatek` handler
  // can run.
  if (++czesci_ > CZESCI_MAKS) _zly("too many parts", 413);
  zdarzenia_.poczatek(czesc);
}

void CzytnikFormularza::podaj(const char* dane, std::size_t ile) {
  if (stan_ == Stan::epilog) return;
  bufor_.append(dane, ile);
  // One piece may hold several parts, so the loop runs on until a state lacks bytes and returns;
  // `break` leaves only the switch.
  for (;;) {
    switch (stan_) {
      case Stan::wstep: {
        // The body begins as if after a line break (the buffer starts with one), so that a
        // boundary counts at its very start or after a line break, and never inside a line
        // however the body is cut.
        const std::size_t i = bufor_.find(separator_);
        if (i == std::string::npos) {
          // A preamble is allowed and ignored; keep what may begin the boundary.
          if (bufor_.size() >= separator_.size()) bufor_.erase(0, bufor_.size() - separator_.size() + 1);
          return;
        }
        bufor_.erase(0, i + separator_.size());
        stan_ = Stan::po_granicy;
        break;
      }
      case Stan::po_granicy: {
        std::size_t i = 0;
        while (i < bufor_.size() && (bufor_[i] == ' ' || bufor_[i] == '\t')) ++i;
        if (i > 64) _zly("padding after a boundary");
        // Two bytes are needed to tell the closing "--" from a line end; until they arrive the
        // state stays as it is and the padding is scanned again.
        if (bufor_.size() < i + 2) return;
        if (bufor_.compare(i, 2, "--") == 0) {
          bufor_.clear();
          stan_ = Stan::epilog;
          return;
        }
        if (bufor_.compare(i, 2, "\r\n") != 0) _zly("boundary not followed by a line end");
        bufor_.erase(0, i + 2);
        stan_ = Stan::naglowki;
        break;
      }
      case Stan::naglowki: {
        std::size_t koniec;
        // A blank line straight after the boundary means a part without headers. It has to be
        // recognised here, since the search below would run on into the content for a double line
        // break; the empty text is then refused for lacking Content-Disposition.
        if (bufor_.starts_with("\r\n")) {
          koniec = 0;
        } else {
          koniec = bufor_.find("\r\n\r\n");
          if (koniec == std::string::npos) {
            // Checked while the end is still unseen too, otherwise endless headers would keep
            // growing the buffer.
            if (bufor_.size() > NAGLOWKI_MAKS) _zly("part headers too large", 413);
            return;
          }
          koniec += 2;
        }
        if (koniec > NAGLOWKI_MAKS) _zly("part headers too large", 413);
        // `koniec` counts the last header's line break, which is dropped here. For "A: b\r\n\r\n"
        // the search gives 4, `koniec` is 6, the text is 4 characters and 8 are erased. It is a
        // copy because the buffer is cut before the text is parsed.
        const std::string naglowki = bufor_.substr(0, koniec >= 2 ? koniec - 2 : 0);
        bufor_.erase(0, koniec + 2);
        stan_ = Stan::tresc;
        _naglowki_czesci(naglowki);
        break;
      }
      case Stan::tresc: {
        const auto it = std::search(bufor_.begin(), bufor_.end(),
                                    std::boyer_moore_horspool_searcher(separator_.begin(), separator_.end()));
        if (it == bufor_.end()) {
          // Everything but what may begin the separator goes on now.
          if (bufor_.size() >= separator_.size()) {
            // With 100 bytes buffered and a 10-byte separator, 91 go on and 9 stay, as those 9
            // could be the start of a separator cut between pieces. The handler gets a pointer
            // into the buffer, so it must use or copy the bytes before returning.
            const std::size_t pewne = bufor_.size() - separator_.size() + 1;
            zdarzenia_.dane(bufor_.data(), pewne);
            bufor_.erase(0, pewne);
          }
          return;
        }
        const auto i = static_cast<std::size_t>(it - bufor_.begin());
        // A part with no content gets `poczatek` and `koniec` with no `dane` between them.
        if (i) zdarzenia_.dane(bufor_.data(), i);
        bufor_.erase(0, i + separator_.size());
        stan_ = Stan::po_granicy;
        zdarzenia_.koniec();
        break;
      }
      case Stan::epilog:
        return;
    }
  }
}

}  // namespace kalmero_core::web::detail
