// Name look-up and the test of a port, before any server runs.
#pragma once

#include <optional>
#include <string>

namespace kalmero_core::platform {

// The address a host given by the user stands for: a numeric address (IPv4 or IPv6) as it is,
// a name as its first IPv4 address from the system's resolver; absent when the name is unknown
// here.
std::optional<std::string> adres_hosta(const std::string& host);

// True when a TCP socket can bind the IPv4 address `adres` (numeric) at `port` right now, as
// the server binds: with SO_REUSEADDR on POSIX systems (a port left in TIME_WAIT is free) and
// SO_EXCLUSIVEADDRUSE on Windows (a port another program holds is taken). An address an IPv4
// socket cannot take, or a port outside 1–65535, is never free. A socket that cannot be made
// throws std::system_error.
bool port_wolny(const std::string& adres, int port);

// Reads a numeric address into `bajty` as the system's inet_pton does: 4 bytes of IPv4
// ("127.0.0.1", with `v6` false) or 16 of IPv6 ("::1", with `v6` true); false for anything else.
bool adres_liczbowy(const std::string& adres, bool v6, unsigned char* bajty);
// This computer's name as the system gives it; "" when it gives none.
std::string nazwa_komputera();

}  // namespace kalmero_core::platform
