// An incremental reader of multipart/form-data bodies: the body arrives in pieces of any size
// and each part's content is handed on as it comes, so no part is ever held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalmero_core::web::detail {

// The headers of one part that matter to a form.
struct CzescFormularza {
  std::string pole;                   // the field name
  std::optional<std::string> plik;    // the file name, for a file part (any bytes)
  std::string typ;                    // its Content-Type, "" when not sent
};

// The boundary of a "multipart/form-data; boundary=…" content type; absent for any other.
std::optional<std::string> granica_formularza(std::string_view content_type);

// A body that is not a well-formed form: the client's fault, 400, or 413 where it passes the
// reader's limits (too many parts, part headers too long).
class ZlyFormularz : public std::invalid_argument {
 public:
  ZlyFormularz(const char* co, int status_) : std::invalid_argument(co), status(status_) {}
  int status;
};

class CzytnikFormularza {
 public:
  struct Zdarzenia {
    std::function<void(const CzescFormularza&)> poczatek;   // a part begins
    std::function<void(const char*, std::size_t)> dane;     // a piece of its content
    std::function<void()> koniec;                           // the part is complete
  };
  CzytnikFormularza(std::string granica, Zdarzenia zdarzenia);

  // Takes the next piece of the body. Throws ZlyFormularz for a body that is not a well-formed
  // form (and whatever the handlers throw).
  void podaj(const char* dane, std::size_t ile);
  // True once the closing boundary has been read.
  bool zakonczony() const { return stan_ == Stan::epilog; }

 private:
  enum class Stan { wstep, po_granicy, naglowki, tresc, epilog };
  void _naglowki_czesci(std::string_view tekst);

  std::string separator_; // "\r\n--" + boundary
  Zdarzenia zdarzenia_;
  Stan stan_ = Stan::wstep;
  std::string bufor_;
  std::size_t czesci_ = 0;
};

}  // namespace kalmero_core::web::detail
