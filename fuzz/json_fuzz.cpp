// JSON from outside: parse_json never throws, refuses exactly what is not JSON or nests
// deeper than JSON_MAX_DEPTH, and what it gives is written out again as valid UTF-8 JSON.
#include <cstdint>
#include <string>

#include "fuzz/wspolne.hpp"
#include "kalmero_core/tekst.hpp"
#include "kalmero_core/web.hpp"

namespace web = kalmero_core::web;
using kalmero_fuzz::wymagaj;

namespace {

// The deepest nesting, counted by the SAX parser, which keeps its own stack instead of
// recursing: the reference for json_too_deep on valid JSON.
struct Glebokosc : nlohmann::json_sax<kalmero_core::Json> {
  int teraz = 0, najwiecej = 0;
  bool wejdz() { najwiecej = std::max(najwiecej, ++teraz); return true; }
  bool wyjdz() { --teraz; return true; }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return wejdz(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return wyjdz(); }
  bool start_array(std::size_t) override { return wejdz(); }
  bool end_array() override { return wyjdz(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string tekst(reinterpret_cast<const char*>(data), size);
  Glebokosc g;
  // The SAX parser, too, stops at a NUL byte, which JSON text never holds.
  const bool poprawny = tekst.find('\0') == std::string::npos && kalmero_core::Json::sax_parse(tekst, &g);
  const bool za_gleboki = kalmero_core::json_too_deep(tekst);
  if (poprawny) wymagaj(za_gleboki == (g.najwiecej > kalmero_core::JSON_MAX_DEPTH), "json_too_deep zgodne z głębokością");

  const auto wartosc = kalmero_core::parse_json(tekst);
  wymagaj(wartosc.has_value() == (poprawny && !za_gleboki), "parse_json przyjmuje dokładnie poprawny, płytki JSON");
  if (!wartosc) return 0;
  const std::string zapis = kalmero_core::dump_json(*wartosc);
  wymagaj(kalmero_core::tekst::poprawne_utf8(zapis), "dump_json: poprawne UTF-8");
  const auto znowu = kalmero_core::parse_json(zapis);
  wymagaj(znowu.has_value(), "dump_json daje JSON, który parse_json przyjmuje");
  wymagaj(kalmero_core::dump_json(*znowu) == zapis, "zapis stały po ponownym odczycie");
  return 0;
}
