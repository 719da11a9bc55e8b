#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "kalmero_core/desktop_shell.hpp"
#include "support/support.hpp"

namespace ds = kalmero_core::desktop_shell;
using kalmero_core::web::Json;
using ds::WyborPortu;

TEST(PortChoice, EachOutcomeInOrderWithinTheCallLimits) {
  struct Case {
    std::string name;
    bool jawny;
    std::optional<int> zapisany;
    std::set<int> alive, taken;
    WyborPortu expected;
  };
  const int B = 8767;
  const std::vector<Case> cases = {
      {"own instance on the base port", false, 8770, {B, 8770}, {B}, {B, true, false}},
      {"explicit port, even when taken", true, 8770, {8770}, {B}, {B, false, false}},
      {"own instance on the saved port", false, 8770, {8770}, {B}, {8770, true, false}},
      {"own instance on a saved port out of range", false, 9999, {9999}, {B}, {9999, true, false}},
      {"base port free", false, 8770, {}, {}, {B, false, false}},
      {"saved port in range and free", false, 8770, {}, {B}, {8770, false, false}},
      {"saved port out of range is not reused", false, B + 21, {}, {B}, {B + 1, false, true}},
      {"first free spare port", false, std::nullopt, {}, {B, B + 1, B + 2}, {B + 3, false, true}},
      {"saved port taken: search", false, 8770, {}, {B, 8770, B + 1}, {B + 2, false, true}},
      {"nothing free", false, std::nullopt, {}, {}, {B, false, false}},
  };
  for (const auto& c : cases) {
    int zyje_calls = 0, zajety_calls = 0;
    std::set<int> taken = c.taken;
    if (c.name == "nothing free") {
      for (int p = B; p <= B + 20; ++p) taken.insert(p);
    }
    auto zyje = [&](int p) -> std::optional<Json> {
      ++zyje_calls;
      if (c.alive.contains(p)) return Json{{"product", "tampilon"}};
      return std::nullopt;
    };
    auto zajety = [&](int p) {
      ++zajety_calls;
      return taken.contains(p);
    };
    EXPECT_EQ(ds::wybierz_port(B, c.jawny, c.zapisany, zyje, zajety), c.expected) << c.name;
    EXPECT_LE(zyje_calls, 2) << c.name;
    EXPECT_LE(zajety_calls, 22) << c.name;
    if (c.name == "nothing free") {
      EXPECT_EQ(zajety_calls, 21);  // base port and the 20 above it, without a saved port
    }
  }
  // With a saved port the whole search costs the 22 bind tests and two probes at most.
  int zyje_calls = 0, zajety_calls = 0;
  ds::wybierz_port(B, false, B + 5, [&](int) { ++zyje_calls; return std::optional<Json>(); },
                   [&](int) { ++zajety_calls; return true; });
  EXPECT_EQ(zyje_calls, 2);
  EXPECT_EQ(zajety_calls, 22);
}

namespace {
int bound_socket(const char* host, int port, bool listening) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  if (listening) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &a.sin_addr);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listening) {
    EXPECT_EQ(::listen(s, 4), 0);
  }
  return s;
}
}  // namespace

TEST(PortChoice, BindTestsSeeHeldPortsOnEachHost) {
  ds::HOST = "127.0.0.1";
  const int free = kalmero_test::free_port();
  EXPECT_FALSE(ds::_port_zajety(free));

  const int held = kalmero_test::free_port();
  int s = bound_socket("127.0.0.1", held, true);
  EXPECT_TRUE(ds::_port_zajety(held));
  // A server on every interface is also tested on 127.0.0.1, where the port is held.
  ds::HOST = "0.0.0.0";
  EXPECT_TRUE(ds::_port_zajety(held));
  ::close(s);
  EXPECT_FALSE(ds::_port_zajety(held));

  // A socket that is bound but does not accept connections still holds the port.
  int quiet = bound_socket("127.0.0.1", held, false);
  ds::HOST = "";
  EXPECT_TRUE(ds::_port_zajety(held));
  ::close(quiet);

  // An address no IPv4 socket can take makes every port count as taken.
  ds::HOST = "::1";
  EXPECT_TRUE(ds::_port_zajety(free));
  ds::HOST = "";
}

TEST(PortChoice, SavedPortFile) {
  kalmero_test::IsolatedProfile profile;
  ds::_PRODUCT = &kalmero_core::product::TAMPILON;
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"8768", 8768}, {"  8768 \n", 8768}, {"abc", std::nullopt}, {"", std::nullopt},
      {"0", std::nullopt}, {"87 68", std::nullopt}, {"+8768", 8768}, {"65535", 65535},
      {"65536", std::nullopt}, {"74302", std::nullopt}, {"-1", std::nullopt}, {"-57770", std::nullopt}};
  EXPECT_EQ(ds::_plik_portu(), profile.support() / "port.txt");
  EXPECT_FALSE(ds::_zapisany_port());
  for (const auto& [text, expected] : cases) {
    kalmero_test::write_file(ds::_plik_portu(), text);
    EXPECT_EQ(ds::_zapisany_port(), expected) << "\"" << text << "\"";
  }
}

TEST(PortChoice, ASparePortIsLoggedSavedAndExported) {
  kalmero_test::IsolatedProfile profile;
  ds::_PRODUCT = &kalmero_core::product::TAMPILON;
  ds::APP_NAME = "Tampilon";
  ds::HOST = "127.0.0.1";
  // A base port held by another program, with the next one free.
  int base = 0, holder = -1;
  for (int attempt = 0; attempt < 50 && holder < 0; ++attempt) {
    base = kalmero_test::free_port();
    if (base >= 65000 || ds::_port_zajety(base + 1)) continue;
    holder = bound_socket("127.0.0.1", base, true);
  }
  ASSERT_GE(holder, 0);
  ds::PORT = base;
  EXPECT_EQ(ds::_ustal_port(false), base + 1);
  EXPECT_EQ(std::string(std::getenv("TAMPILON_PORT")), std::to_string(base + 1));
  EXPECT_EQ(kalmero_test::read_file(ds::_plik_portu()), std::to_string(base + 1));
  EXPECT_EQ(kalmero_test::read_file(profile.log()), "Port " + std::to_string(base) +
                                                        " zajmuje inny program — Tampilon uruchamia się na porcie " +
                                                        std::to_string(base + 1) + ".\n");
  ::close(holder);
  EXPECT_EQ(ds::_ustal_port(false), base);
  EXPECT_FALSE(std::filesystem::exists(ds::_plik_portu()));
}
