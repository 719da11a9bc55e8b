// The server's access lines: one per request on standard output, the access key left out and
// what came from the client escaped.
#include <algorithm>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web/serwer_detail.hpp"

namespace kalmero_core::web {

namespace detail {

namespace {

// The request target with the value of every access key member ("klucz=") left out.
std::string _bez_klucza(std::string_view cel) {
  const auto pytajnik = cel.find('?');
  if (pytajnik == std::string_view::npos) return std::string(cel);
  std::string wynik(cel.substr(0, pytajnik + 1));
  std::string_view zapytanie = cel.substr(pytajnik + 1);
  for (bool pierwszy = true; !zapytanie.empty() || pierwszy; pierwszy = false) {
    const auto amp = zapytanie.find('&');
    const std::string_view para = zapytanie.substr(0, amp);
    zapytanie.remove_prefix(amp == std::string_view::npos ? zapytanie.size() : amp + 1);
    if (!pierwszy) wynik += '&';
    const auto rowna = para.find('=');
    if (rowna != std::string_view::npos && tekst::dekoduj_procenty(para.substr(0, rowna), true) == "klucz")
      wynik += std::string(para.substr(0, rowna + 1)) + "…";
    else
      wynik += para;
  }
  return wynik;
}

// What came from the client, as it may stand in the log: printable ASCII as it is (the usual
// case, without a copy through the UTF-8 decoder), anything else escaped.
void _do_linii(std::string& linia, std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) linia += s;
  else linia += tekst::do_logu(s);
}

}  // namespace

std::string _linia_dostepu(const Request& req, std::string_view wersja, int status, std::string_view uwaga) {
  constexpr std::size_t CEL_W_LINII = 1024;
  // The network access key never reaches the log.
  std::string bez_klucza;
  std::string_view pelny = req.target;
  if (pelny.find('?') != std::string_view::npos) pelny = bez_klucza = _bez_klucza(pelny);
  const std::string_view cel = pelny.substr(0, CEL_W_LINII);
  std::string linia;
  linia.reserve(64 + req.remote_addr.size() + req.method.size() + cel.size() + uwaga.size());
  linia += "INFO:     ";
  linia += req.remote_addr;
  linia += ':';
  linia += std::to_string(req.remote_port);
  linia += " - \"";
  _do_linii(linia, req.method);
  linia += ' ';
  _do_linii(linia, cel);
  if (pelny.size() > CEL_W_LINII) linia += "…";
  linia += ' ';
  linia += wersja;
  linia += "\" ";
  linia += std::to_string(status);
  if (!uwaga.empty()) {
    linia += ' ';
    linia += uwaga;
  }
  linia += '\n';
  return linia;
}

}  // namespace detail

// The first line of a batch schedules its write.
void HttpServer::Impl::dostep(std::string linia, const detail::net::any_io_executor& wykonawca) {
  bool pierwsza;
  {
    std::lock_guard lock(linie_mutex);
    pierwsza = linie.empty();
    linie += linia;
  }
  if (pierwsza) detail::net::post(wykonawca, [this] { wypisz_linie(); });
}

// Access lines go on standard output, written whole by system calls of their own (no stream
// lock, no stdio buffer), with the log's watch told first. No standard output: the lines are
// lost, never the answer.
void HttpServer::Impl::wypisz_linie() {
  std::string teraz;
  {
    std::lock_guard lock(linie_mutex);
    teraz.swap(linie);
  }
  platform::wypisz_calosc(1, teraz);
}

}  // namespace kalmero_core::web
