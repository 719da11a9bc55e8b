/*
 * Checks how the desktop shell picks its port: an instance of its own that already runs, the base
 * port, the saved port, then a search above the base. The choice is first tested with fake probes
 * that count their calls; later tests bind real sockets and write the saved-port file. The last
 * test joins these parts, from a held base port to a spare one that is logged, saved and exported,
 * and back. Tests that use `ds::ustawienia()` must set its values before calling the function
 * under test.
 */
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/testing.hpp"
#include "support/support.hpp"

namespace ds = kalmero_core::desktop_shell;
using kalmero_core::Json;
using ds::WyborPortu;

// `zyje` tells whether an instance of ours answers on a port and `zajety` whether the port is
// taken. The expected value holds the port, whether our instance was found there, and whether a
// new spare port was chosen.
TEST(PortChoice, EachOutcomeInOrderWithinTheCallLimits) {
  struct Case {
    std::string name;
    bool jawny;
    std::optional<int> zapisany;
    std::set<int> alive, taken;
    WyborPortu expected;
  };
  const int B = 8767;
  // Spare ports run from 8768 to 8787. A saved 8788 is therefore not reused and the search gives
  // 8768, yet a running instance is still found on a saved 9999. With nothing free, the base port
  // comes back with both flags false.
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
    // One probe for the base port and one for the saved port.
    EXPECT_LE(zyje_calls, 2) << c.name;
    EXPECT_LE(zajety_calls, 22) << c.name;
    if (c.name == "nothing free") {
      EXPECT_EQ(zajety_calls, 21);  // base port and the 20 above it, without a saved port
    }
  }
  // With a saved port the whole search costs the 22 bind tests and two probes at most.
  int zyje_calls = 0, zajety_calls = 0;
  // The saved port 8772 lies in the range and everything is taken, the costliest path: the base
  // port, the saved one and the 20 above the base make 22 tests.
  ds::wybierz_port(B, false, B + 5, [&](int) { ++zyje_calls; return std::optional<Json>(); },
                   [&](int) { ++zajety_calls; return true; });
  EXPECT_EQ(zyje_calls, 2);
  EXPECT_EQ(zajety_calls, 22);
}

namespace {
// Another program's socket bound to host:port, listening or not; the port is free again when
// it is destroyed.
struct Gniazdo {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a{io};
};

std::unique_ptr<Gniazdo> bound_socket(const char* host, int port, bool listening) {
  namespace net = boost::asio;
  auto g = std::make_unique<Gniazdo>();
  boost::system::error_code ec;
  g->a.open(net::ip::tcp::v4());
  // On Linux two sockets that both set this option can share a port while neither listens. The
  // quiet socket leaves it off, so its hold is exclusive even against a test that sets it.
  if (listening) g->a.set_option(net::socket_base::reuse_address(true));
  g->a.bind({net::ip::make_address(host), static_cast<unsigned short>(port)}, ec);
  EXPECT_FALSE(ec) << ec.message();
  if (listening) g->a.listen(4);
  return g;
}
}  // namespace

TEST(PortChoice, BindTestsSeeHeldPortsOnEachHost) {
  ds::testing::UstawieniaTestu ustawienia_testu;
  ds::ustawienia().HOST = "127.0.0.1";
  const int free = kalmero_test::free_port();
  EXPECT_FALSE(ds::_port_zajety(free));

  const int held = kalmero_test::free_port();
  auto s = bound_socket("127.0.0.1", held, true);
  EXPECT_TRUE(ds::_port_zajety(held));
  // A server on every interface is also tested on 127.0.0.1, where the port is held.
  ds::ustawienia().HOST = "0.0.0.0";
  EXPECT_TRUE(ds::_port_zajety(held));
  s.reset();
  EXPECT_FALSE(ds::_port_zajety(held));

  // A socket that is bound but does not accept connections still holds the port.
  auto quiet = bound_socket("127.0.0.1", held, false);
  ds::ustawienia().HOST = "";
  EXPECT_TRUE(ds::_port_zajety(held));
  quiet.reset();

  // An address no IPv4 socket can take makes every port count as taken.
  ds::ustawienia().HOST = "::1";
  EXPECT_TRUE(ds::_port_zajety(free));
}

TEST(PortChoice, SavedPortFile) {
  kalmero_test::IsolatedProfile profile;
  ds::testing::UstawieniaTestu ustawienia_testu;
  ds::ustawienia()._PRODUCT = &kalmero_core::product::TAMPILON;
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"8768", 8768}, {"  8768 \n", 8768}, {"abc", std::nullopt}, {"", std::nullopt},
      {"0", std::nullopt}, {"87 68", std::nullopt}, {"+8768", 8768},
      // Only ports a system can have: 1 to 65535.
      {"65535", 65535}, {"1", 1}, {"65536", std::nullopt}, {"74304", std::nullopt}, {"-8768", std::nullopt},
      {"99999999999", std::nullopt}};
  EXPECT_EQ(ds::_plik_portu(), profile.support() / "port.txt");
  EXPECT_FALSE(ds::_zapisany_port());
  // Outer spaces and a plus sign are accepted, an inner space is not. 74304 is 65536 + 8768, so a
  // number cut to 16 bits would wrongly pass as 8768, and 99999999999 does not fit in a 32-bit
  // int.
  for (const auto& [text, expected] : cases) {
    kalmero_test::write_file(ds::_plik_portu(), text);
    EXPECT_EQ(ds::_zapisany_port(), expected) << "\"" << text << "\"";
  }
}

TEST(PortChoice, ASparePortIsLoggedSavedAndExported) {
  kalmero_test::IsolatedProfile profile;
  ds::testing::UstawieniaTestu ustawienia_testu;
  auto& u = ds::ustawienia();
  u._PRODUCT = &kalmero_core::product::TAMPILON;
  u.APP_NAME = "Tampilon";
  u.HOST = "127.0.0.1";
  // A base port held by another program, with the next one free.
  int base = 0;
  std::unique_ptr<Gniazdo> holder;
  for (int attempt = 0; attempt < 50 && !holder; ++attempt) {
    base = kalmero_test::free_port();
    // Both `base` and `base + 1` must be free for the expected result. The limit of 65000 leaves
    // room for spare ports below 65535.
    if (base >= 65000 || ds::_port_zajety(base + 1)) continue;
    holder = bound_socket("127.0.0.1", base, true);
  }
  ASSERT_TRUE(holder);
  ds::ustawienia().PORT = base;
  EXPECT_EQ(ds::_ustal_port(false), base + 1);
  EXPECT_EQ(std::string(std::getenv("TAMPILON_PORT")), std::to_string(base + 1));
  EXPECT_EQ(kalmero_test::read_file(ds::_plik_portu()), std::to_string(base + 1));
  // The whole log is compared, so a second line would fail the test.
  EXPECT_EQ(kalmero_test::read_file(profile.log()), "Port " + std::to_string(base) +
                                                        " zajmuje inny program — Tampilon uruchamia się na porcie " +
                                                        std::to_string(base + 1) + ".\n");
  holder.reset();
  // The saved port is still on file here, but a free base port wins over it and the file is
  // removed.
  EXPECT_EQ(ds::_ustal_port(false), base);
  EXPECT_FALSE(std::filesystem::exists(ds::_plik_portu()));
}
