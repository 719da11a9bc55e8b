// Failure types the user can understand, advice for operating-system failures, and the
// download header. The HTTP error layer builds on these: errors/http.hpp.
#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "kalmero_core/json.hpp"

namespace kalmero_core::errors {

// A failure caused by the user's input; its message is one complete Polish sentence telling
// the user what to do. The HTTP layer answers it with that sentence alone.
class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A missing optional component (Tesseract, LibreOffice, zxing); answered like any UserError.
class DependencyMissing : public UserError {
 public:
  using UserError::UserError;
};

// A failed file or system call: its errno, on Windows its system error code, and the path
// concerned (UTF-8, empty when the call had none). Its what() is for the log only.
class BladSystemu : public std::system_error {
 public:
  BladSystemu(int numer, std::filesystem::path sciezka = {}, std::optional<int> kod_windows = {});
  // From the error code of a failed std::filesystem call (or any call reporting an error_code).
  BladSystemu(const std::error_code& ec, std::filesystem::path sciezka = {});
  explicit BladSystemu(const std::filesystem::filesystem_error& e);

  int numer() const { return numer_; }
  std::optional<int> kod_windows() const { return kod_windows_; }
  const std::string& sciezka() const { return sciezka_; }

 private:
  int numer_;
  std::optional<int> kod_windows_;
  std::string sciezka_;
};

// What a failure of a lower layer (the database) tells the error layer of its cause, so that
// the advice needs no knowledge of that layer.
class PrzyczynaBledu {
 public:
  // The operating-system failure behind it (a full disk, a denied write); absent when none.
  virtual std::optional<BladSystemu> przyczyna_systemowa() const = 0;
  // True when another program held what it needed beyond the time it waits.
  virtual bool zajete() const { return false; }

 protected:
  ~PrzyczynaBledu() = default;
};

// Throws BladSystemu when `ec` holds a failure of an operation on `sciezka`; else nothing.
void rzuc_jesli_blad(const std::error_code& ec, const std::filesystem::path& sciezka = {});

// The operating-system failure inside `e` (BladSystemu, std::filesystem::filesystem_error,
// std::system_error with an errno, or a PrzyczynaBledu that names one); absent for any other failure.
std::optional<BladSystemu> jako_blad_systemu(const std::exception& e);

// The message about a missing optional component: a damaged package in the packaged build,
// else `jak_ze_zrodel` (how to get it when running from the source tree). One line.
std::string brak_skladnika(std::string_view co, std::string_view jak_ze_zrodel);

// True when `tekst` looks like a foreign (English library) message rather than our own Polish
// one: no Polish mark and at least two words of the English word set. False for a non-text.
bool wyglada_na_obcy(std::string_view tekst);
bool wyglada_na_obcy(const Json& tekst);
inline bool wyglada_na_obcy(const std::string& tekst) { return wyglada_na_obcy(std::string_view(tekst)); }
inline bool wyglada_na_obcy(const char* tekst) { return tekst && wyglada_na_obcy(std::string_view(tekst)); }

// Polish advice for a file held open elsewhere, a full disk or a denied write; empty text for
// any other failure. Never throws.
std::string rada_dla_systemu_plikow(const std::exception& e);
std::string rada_dla_systemu_plikow(std::exception_ptr e);

// The sentence for a database held by another program beyond the busy timeout.
inline constexpr std::string_view BAZA_ZAJETA =
    "Bazę danych programu trzyma teraz inny program — np. drugie uruchomienie tego programu albo program "
    "kopiujący pliki. Zamknij go, odczekaj chwilę i spróbuj jeszcze raz.";

// Advice for every failure the user can put right alone: `rada_dla_systemu_plikow`, or
// BAZA_ZAJETA for a database locked beyond the busy timeout; empty text for any other.
std::string rada_dla_bledu(const std::exception& e);
// The status of an answer that carries that advice: 507 for a full disk, 503 for a database
// held elsewhere, else 500.
int status_rady(const std::exception& e);

// {"Content-Disposition": ...} announcing the last path component of `nazwa` as an ASCII
// `filename` and a UTF-8 `filename*`; "attachment", or "inline" when `zalacznik` is false.
std::map<std::string, std::string> naglowek_pobierania(const std::optional<std::string>& nazwa,
                                                       bool zalacznik = true);

}  // namespace kalmero_core::errors
