// Small text helpers that several modules share: trimming, whole numbers, UTF-8 checks, paths
// as UTF-8 text, hexadecimal digits and percent escapes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kalmero_core::tekst {

// `s` without ASCII white space at either end.
std::string przytnij(std::string_view s);
// `s` without blanks and tabs at either end (the optional white space of HTTP's fields).
std::string_view przytnij_odstepy(std::string_view s);
// `s` with ASCII letters in lower case (header names, schemes, tokens of the protocol).
std::string male(std::string_view s);
// True when `a` and `b` are the same text but for the case of ASCII letters (header names,
// schemes, tokens of the protocol).
bool rowne_bez_wielkosci(std::string_view a, std::string_view b);
// A whole decimal number with an optional sign and white space around it, saturated to the
// range of long long; absent for anything else.
std::optional<long long> liczba_calkowita(std::string_view s);
// True when `s` is valid UTF-8.
bool poprawne_utf8(std::string_view s);
// The bytes read as UTF-8, each byte that starts no valid character replaced by U+FFFD.
std::string utf8_zastap(std::string_view bajty);
// Text from outside made safe for one record of the log: control characters and bytes that
// are not UTF-8 written as escapes (\n, \r, \t, \xHH), so that nothing in it can end the
// record or pass for another. With `wiersze`, line feeds stay and each following line is
// indented by two blanks, so that no line of it can begin a record.
std::string do_logu(std::string_view s, bool wiersze = false);
// The same on one line, kept to at most `maks` bytes (a character or an escape is never cut)
// and followed by "…" when something was left out: text from outside of a bounded size.
std::string do_logu_najwyzej(std::string_view s, std::size_t maks);
// A path as UTF-8 text, and UTF-8 text as a path, on every system.
std::string utf8(const std::filesystem::path& p);
std::filesystem::path sciezka(const std::string& utf8);

// `bajty` as lowercase hexadecimal digits, two a byte.
std::string szesnastkowo(std::string_view bajty);
// `s` with each "%XX" turned into its byte (a "%" not followed by two hexadecimal digits
// stays), and each "+" into a space when `plus_to_spacja` (form and query encoding).
std::string dekoduj_procenty(std::string_view s, bool plus_to_spacja = false);
// `s` with each byte that `zostaw` refuses written as "%XX" (uppercase digits).
std::string koduj_procenty(std::string_view s, bool (*zostaw)(unsigned char c));
// The unreserved characters of a URI: ASCII letters and digits, "-", ".", "_" and "~".
bool nierezerwowany(unsigned char c);

}  // namespace kalmero_core::tekst
