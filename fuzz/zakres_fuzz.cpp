// What a file answer sends, decided from any Range and conditional headers for a file of any
// size and time: a status of the four, a range inside the file that Content-Range names
// exactly, printable header values; and HTTP dates that read back as the time they show.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/wspolne.hpp"
#include "kalmero_core/web/pobieranie.hpp"

namespace web = kalmero_core::web;
namespace detail = kalmero_core::web::detail;
using kalmero_fuzz::wymagaj;

namespace {

// Seconds since the epoch of 0000-01-01 and of 9999-12-31 23:59:59: the years a date shows in
// four digits.
constexpr std::int64_t ROK_0 = -62167219200;
constexpr std::int64_t ROK_9999 = 253402300799;

bool drukowalne(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider dane(data, size);
  web::Request req;
  req.method = dane.PickValueInArray({"GET", "HEAD", "POST"});
  const auto rozmiar = dane.ConsumeBool() ? dane.ConsumeIntegralInRange<std::uint64_t>(0, 4096)
                                          : dane.ConsumeIntegral<std::uint64_t>();
  // Any time a file system can hold, before and after the four-digit years included.
  const auto sekundy = dane.ConsumeIntegralInRange<std::int64_t>(2 * ROK_0, 2 * ROK_9999);
  const auto nanosekundy = dane.ConsumeIntegralInRange<std::int64_t>(0, 999'999'999);
  for (const char* nazwa : {"Range", "If-Range", "If-None-Match", "If-Modified-Since"})
    if (dane.ConsumeBool()) req.headers.add(nazwa, dane.ConsumeRandomLengthString(80));

  const detail::PlanPliku p = detail::plan_pliku(req, rozmiar, sekundy, nanosekundy);
  for (const auto& [nazwa, wartosc] : p.naglowki.items) wymagaj(drukowalne(wartosc), "nagłówki: drukowalne ASCII");
  const auto zakres = p.naglowki.get("Content-Range");
  switch (p.status) {
    case 200:
      wymagaj(p.od == 0 && p.ile == rozmiar && !zakres, "200: cały plik");
      break;
    case 206:
      wymagaj(req.method == "GET", "206: tylko GET");
      wymagaj(p.ile >= 1 && p.od < rozmiar && p.ile <= rozmiar - p.od, "206: niepusty zakres wewnątrz pliku");
      wymagaj(zakres == "bytes " + std::to_string(p.od) + "-" + std::to_string(p.od + p.ile - 1) + "/" +
                            std::to_string(rozmiar),
              "206: Content-Range opisuje wysyłany zakres");
      break;
    case 304:
      wymagaj(p.ile == 0 && req.method != "POST", "304: nic, tylko GET i HEAD");
      break;
    case 416:
      wymagaj(req.method == "GET" && p.ile == 0 && zakres == "bytes */" + std::to_string(rozmiar),
              "416: tylko GET, Content-Range z rozmiarem");
      break;
    default:
      wymagaj(false, "status: 200, 206, 304 albo 416");
  }

  if (sekundy >= ROK_0 && sekundy <= ROK_9999)
    wymagaj(detail::czytaj_date_http(detail::data_http(sekundy)) == sekundy, "data HTTP czytana z powrotem");
  if (const auto od = req.header("If-Modified-Since"))
    if (const auto s = detail::czytaj_date_http(*od); s && *s >= ROK_0 && *s <= ROK_9999)
      wymagaj(detail::czytaj_date_http(detail::data_http(*s)) == *s, "odczytana data zapisana i czytana z powrotem");
  return 0;
}
