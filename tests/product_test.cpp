/*
 * Checks how a product description turns into folders, a log path, a port, a host and variable
 * names, and how configure() fixes the product for the process. Most tests set variables through
 * EnvGuard, and where the platform matters they pick it through SystemGuard, then compare what
 * TAMPILON or KALMERO_PDF answers. The configured product is process-wide state that no guard
 * takes back, so the first test has to run before the one that calls configure(). The last test
 * recomputes the account mark independently from the login name and the home folder.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"
#include "kalmero_core/product.hpp"
#include "support/support.hpp"

namespace kc = kalmero_core;
using kc::platform::System;
using kc::product::TAMPILON;
using kalmero_test::EnvGuard;
using kalmero_test::TempDir;

namespace {

// The variables that name the account and its home folder, as the system's own rules read them.
#ifdef _WIN32
constexpr const char* HOME = "USERPROFILE";
constexpr const char* LOGIN = "USERNAME";
#else
constexpr const char* HOME = "HOME";
// Set only by the account mark test, to show that the mark does not follow it.
constexpr const char* LOGIN = "LOGNAME";
#endif

// Overrides the platform for one scope. The destructor also clears the packaged override, which
// the constructor does not set: a test may call set_packaged() while a guard lives and still leave
// nothing behind for the next test.
struct SystemGuard {
  explicit SystemGuard(System s) { kc::platform::testing::set_system(s); }
  ~SystemGuard() {
    kc::platform::testing::set_system(std::nullopt);
    kc::platform::testing::set_packaged(std::nullopt);
  }
};
}  // namespace

// Declared first: it needs a process in which no product has been configured yet.
TEST(Product, CurrentBeforeConfigureFails) {
  EXPECT_FALSE(kc::product::configured());
  // Unlike current(), version() has an answer before configure(): a placeholder rather than an
  // exception.
  EXPECT_EQ(kc::product::version(), "0.0.0");
  try {
    kc::product::current();
    FAIL() << "current() must fail before configure()";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "kalmero_core.product.configure() nie zostało wywołane – program musi wskazać produkt na starcie");
  }
}

TEST(Product, TableHoldsTheFourToolsInOrder) {
  std::vector<std::string> slugs;
  // The table pairs each slug with a pointer to its product, so the key and the product's own slug
  // field could drift apart; the loop holds them together.
  for (const auto& [slug, p] : kc::product::PRODUCTS) {
    slugs.push_back(slug);
    EXPECT_EQ(p->slug, slug);
    EXPECT_EQ(p->window, kc::product::WindowGeometry{});
  }
  // Comparing whole vectors pins the order and the number of entries too, so adding or moving a
  // product fails here.
  EXPECT_EQ(slugs, (std::vector<std::string>{"arkuszan", "ploterion", "tampilon", "pdf"}));
  EXPECT_EQ(kc::product::KALMERO_PDF.env_prefix, "KALMEROPDF");
  EXPECT_EQ(kc::product::KALMERO_PDF.db_name, "kalmero-pdf.sqlite");
  EXPECT_EQ(TAMPILON.default_port, 8767);
  EXPECT_EQ(TAMPILON.env_name("NO_WINDOW"), "TAMPILON_NO_WINDOW");
}

TEST(Product, FoldersAndLogFollowEachSystemsRules) {
  TempDir tmp;
  // A nullopt leaves the variable unset for that case, so a value from the machine running the
  // tests cannot change the result.
  struct Case {
    System system;
    std::optional<std::string> appdata, xdg;
    const kc::product::Product* product;
    std::string support, log;  // relative to HOME unless absolute
  };
  const std::string h = (tmp / "home").string();
  // On macOS the log goes to Library/Logs, apart from the support folder; on the other systems it
  // lies inside it. The folder carries the display name, "Kalmero PDF", not the slug "pdf". With
  // neither APPDATA nor XDG_DATA_HOME, Windows falls back to the home folder and other systems to
  // .local/share under it.
  const std::vector<Case> cases = {
      {System::macos, std::nullopt, std::nullopt, &TAMPILON, h + "/Library/Application Support/Tampilon", h + "/Library/Logs/Tampilon.log"},
      {System::macos, std::nullopt, std::nullopt, &kc::product::KALMERO_PDF, h + "/Library/Application Support/Kalmero PDF", h + "/Library/Logs/Kalmero PDF.log"},
      {System::windows, tmp.path().string() + "/roaming", std::nullopt, &TAMPILON, tmp.path().string() + "/roaming/Tampilon", tmp.path().string() + "/roaming/Tampilon/Tampilon.log"},
      {System::windows, std::nullopt, std::nullopt, &TAMPILON, h + "/Tampilon", h + "/Tampilon/Tampilon.log"},
      {System::other, std::nullopt, tmp.path().string() + "/xdg", &kc::product::KALMERO_PDF, tmp.path().string() + "/xdg/Kalmero PDF", tmp.path().string() + "/xdg/Kalmero PDF/Kalmero PDF.log"},
      {System::other, std::nullopt, std::nullopt, &TAMPILON, h + "/.local/share/Tampilon", h + "/.local/share/Tampilon/Tampilon.log"},
  };
  for (const auto& c : cases) {
    SystemGuard sys(c.system);
    // TAMPILON_DATA has to be unset here, as data_dir() would return its value instead of the
    // "data" folder under support_dir().
    EnvGuard env{{HOME, h}, {"APPDATA", c.appdata}, {"XDG_DATA_HOME", c.xdg}, {"TAMPILON_DATA", std::nullopt}};
    SCOPED_TRACE(c.support);
    EXPECT_EQ(c.product->support_dir(), c.support);
    // Must come before log_path(): outside macOS the folder that call creates is the support
    // folder itself.
    EXPECT_FALSE(std::filesystem::exists(c.support));  // support_dir creates nothing
    EXPECT_EQ(c.product->log_path(), c.log);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(c.log).parent_path()));  // log_path creates its folder
    EXPECT_EQ(c.product->data_dir(), std::filesystem::path(c.support) / "data");
  }
}

// Empty variables count as unset; so does a relative XDG_DATA_HOME (the base-directory rules),
// which would otherwise follow the working folder.
TEST(Product, EmptyOrRelativeProfileFoldersCountAsUnset) {
  struct Case {
    System system;
    std::optional<std::string> appdata, xdg;
    std::string support;  // relative to HOME
  };
  // An empty APPDATA gives home/Tampilon; an empty XDG_DATA_HOME and the relative "xdg" both give
  // home/.local/share/Tampilon.
  for (const Case& c : {Case{System::windows, "", std::nullopt, "Tampilon"},
                        Case{System::other, std::nullopt, "", ".local/share/Tampilon"},
                        Case{System::other, std::nullopt, "xdg", ".local/share/Tampilon"}}) {
    TempDir home;
    SystemGuard sys(c.system);
    EnvGuard env{{HOME, home.path().string()}, {"APPDATA", c.appdata}, {"XDG_DATA_HOME", c.xdg}};
    SCOPED_TRACE(c.support);
    EXPECT_EQ(TAMPILON.support_dir(), home / c.support);
    EXPECT_EQ(TAMPILON.log_path(), home / c.support / "Tampilon.log");
  }
}

TEST(Product, SetButEmptyVariablesKeepTheirMeaning) {
  TempDir tmp;
  EnvGuard env{{HOME, tmp.path().string()}, {"XDG_DATA_HOME", ""}, {"TAMPILON_DATA", ""}, {"TAMPILON_HOST", ""}};
  SystemGuard sys(System::other);
  EXPECT_EQ(TAMPILON.data_dir(), tmp / ".local/share/Tampilon/data");  // empty DATA counts as unset
  EXPECT_EQ(TAMPILON.host(), "");
  EXPECT_EQ(TAMPILON.env("HOST", "x"), "");
  env.set("TAMPILON_HOST", std::nullopt);
  EXPECT_EQ(TAMPILON.host(), "127.0.0.1");
  EXPECT_EQ(TAMPILON.env("HOST", "x"), "x");
}

TEST(Product, PortReadsWholeNumbersOnly) {
  // Blanks around the number and a leading sign are accepted, but the rest must be digits to the
  // end: "80a" and "8.5" give the default 8767, as does a number too big for an int. There is no
  // check against the range of ports, so -5 and 70000 come back as read.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {" 8800 ", 8800}, {"+8800", 8800}, {"-5", -5}, {"70000", 70000}, {"80a", 8767},
      {"", 8767},       {" ", 8767},     {"+", 8767}, {"8.5", 8767},    {std::nullopt, 8767},
      {"99999999999999999999", 8767}};
  for (const auto& [value, expected] : cases) {
    EnvGuard env{{"TAMPILON_PORT", value}};
    EXPECT_EQ(TAMPILON.port(), expected) << value.value_or("(unset)");
  }
}

TEST(Product, ConfigureFillsAnEmptyDataFolderOnly) {
  TempDir tmp;
  SystemGuard sys(System::other);
  struct Case {
    std::optional<std::string> data, launcher;
    bool packaged;
    std::string expected;
  };
  const std::string support = (tmp / "xdg" / "Tampilon" / "data").string();
  const std::string beside = (tmp / "root" / "data").string();
  // Only the launcher value "1" selects the support folder; "true" counts as no launcher and gives
  // the folder beside the program. A packaged program gets the support folder without a launcher.
  // A TAMPILON_DATA that is not empty wins over both.
  const std::vector<Case> cases = {
      {std::nullopt, "1", false, support},
      {"", "1", false, support},
      {std::nullopt, "true", false, beside},
      {std::nullopt, std::nullopt, false, beside},
      {std::nullopt, std::nullopt, true, support},
      {"/elsewhere", "1", false, "/elsewhere"},
  };
  for (const auto& c : cases) {
    // configure() writes TAMPILON_DATA, so each pass sets it anew; otherwise the second pass would
    // find the folder chosen by the first and keep it.
    EnvGuard env{{"XDG_DATA_HOME", (tmp / "xdg").string()}, {"TAMPILON_DATA", c.data}, {"KALMERO_LAUNCHER", c.launcher}};
    // Undone by the SystemGuard above when the test ends.
    kc::platform::testing::set_packaged(c.packaged);
    const auto& p = kc::product::configure(TAMPILON, "1.2.3", tmp / "root");
    // Comparing addresses shows that configure() hands back the product itself, not a copy.
    EXPECT_EQ(&p, &TAMPILON);
    EXPECT_EQ(std::string(std::getenv("TAMPILON_DATA")), c.expected) << c.launcher.value_or("-");
    EXPECT_EQ(TAMPILON.data_dir(), c.expected);
  }
  // The guards of the loop are gone by now, yet the product, version and root remain: they are
  // held by the process, not read from the environment.
  EXPECT_TRUE(kc::product::configured());
  EXPECT_EQ(&kc::product::current(), &TAMPILON);
  EXPECT_EQ(kc::product::version(), "1.2.3");
  EXPECT_EQ(kc::product::app_root(), tmp / "root");
  EXPECT_FALSE(std::filesystem::exists(tmp / "root"));  // configure creates nothing
}

// The mark is made of the account's login name as the system's account database gives it and
// the home folder: a login variable set to another name in the same account is the same account.
TEST(Product, AccountMarkDependsOnTheAccountAndHomeNotOnTheLoginVariable) {
  EnvGuard env{{LOGIN, "ala"}, {HOME, "/home/ala"}};
  const std::string a = kc::product::znak_konta();
  // Six bytes of the hash at two hexadecimal digits each.
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, kc::product::znak_konta());
  const auto skrot = kc::platform::sha256(kc::platform::login_name().value_or("") + "|/home/ala");
  std::string oczekiwany;
  // Writes the high half of each byte first, so 0xA3 becomes "a3". The comma keeps both appends in
  // the loop body.
  for (int i = 0; i < 6; ++i) oczekiwany += "0123456789abcdef"[skrot[i] >> 4], oczekiwany += "0123456789abcdef"[skrot[i] & 0xF];
  EXPECT_EQ(a, oczekiwany);
#ifndef _WIN32
  EXPECT_EQ(kc::platform::login_name(), std::string(getpwuid(geteuid())->pw_name));
#endif
  env.set(LOGIN, "ola");
  EXPECT_EQ(kc::product::znak_konta(), a) << "the login variable does not split the account";
  // The login variable still says "ola" here, so the changed mark can only come from the home
  // folder.
  env.set(HOME, "/home/inny");
  EXPECT_NE(kc::product::znak_konta(), a);
}
