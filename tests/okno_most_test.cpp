// The window bridge Api against a real local server: refusals, the file name it proposes,
// the sentences of its failures (error answers, a server that is gone, a full disk), and the
// methods that start outside programs. Dialogs are answered through the toolkit's hook.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/testing.hpp"
#include "kalmero_core/desktop_shell/api.hpp"
#include "kalmero_core/errors.hpp"
#include "kalmero_core/platform.hpp"
#include "kalmero_core/platform/testing.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store/connection.hpp"
#include "okno_ekran.hpp"
#include "support/support.hpp"

namespace ds = kalmero_core::desktop_shell;
namespace okno = kalmero_core::desktop_shell::okno;
namespace platform = kalmero_core::platform;
namespace product = kalmero_core::product;
namespace web = kalmero_core::web;
using namespace kalmero_test;
using kalmero_core::Json;

namespace {

// 3 MiB plus 5 bytes, 3145733 in all: more than the 1 MiB disk of the full-disk test can hold, so
// the write there breaks off midway, and not a round size, so a copy that handles whole blocks
// alone would come out short.
const std::string TRESC(3 * 1024 * 1024 + 5, 'k');

// Each test gets its own profile, server, window and Api, while the display and the toolkit are
// shared by the suite. The toolkit's loop is never started here: the tests call the Api directly,
// and the dialog hook answers in place of the user. Tests steer a dialog through odpowiedz, where
// an empty list means cancelled, and read what was asked from pytania.
class Most : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The display comes first because the toolkit is loaded onto it. Loading may give null, which
    // SetUp turns into a failure of each test.
    ekran_ = new okno_test::Ekran();
    toolkit_ = okno::zaladuj_toolkit().release();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the toolkit goes while its display still exists. Deleting a null
    // toolkit is harmless.
    delete toolkit_;
    delete ekran_;
  }

  void SetUp() override {
    ASSERT_NE(toolkit_, nullptr) << "no display for the window";
    // The desktop's own folder names come from here, never from the real profile.
    konfiguracja.set("XDG_CONFIG_HOME", (profile.home() / ".config").string());
    std::filesystem::create_directories(profile.home() / "Downloads");
    auto app = std::make_shared<web::App>();
    app->get("/pobierz/{rodzaj}", [this](const web::Request& req) {
      ++zapytania;
      auto r = web::Response::text(TRESC);
      // The header is read when the request arrives, so a test can change naglowek between calls.
      // Any other {rodzaj} gets the same body without the header, which leaves the name to be
      // taken from the href.
      if (req.path_params.at("rodzaj") == "z-naglowkiem") r.headers.set("Content-Disposition", naglowek);
      return r;
    });
    app->get("/api/raport/{plik}", [this](const web::Request&) {
      ++zapytania;
      return web::Response::text("a;b\n");
    });
    // Ends in a slash, so the proposed name has to come from the component before it.
    app->get("/api/eksport/", [](const web::Request&) { return web::Response::text("x"); });
    app->get("/duzy", [this](const web::Request&) {
      ++zapytania;
      // 32 MiB is far more than socket buffers normally take in, so the server is still sending
      // while nobody reads. A small answer would be sent off at once and the sending time limit
      // would never matter.
      return web::Response::text(std::string(32 << 20, 'd'));
    });
    app->get("/", [](const web::Request&) { return web::Response::text("x"); });
    app->get("/brak", [](const web::Request&) {
      return web::Response::json({{"detail", "Nie ma już pliku „ulotka.pdf”."}}, 404);
    });
    // A detail made of blanks alone must count as none, otherwise the user would see an empty
    // message.
    app->get("/pusty-detail", [](const web::Request&) { return web::Response::json({{"detail", "  \n"}}, 404); });
    app->get("/zepsuty", [](const web::Request&) { return web::Response::text("Internal Server Error", 500); });
    server = std::make_unique<web::HttpServer>(app);
    // The limits are handed over before the server runs. A derived fixture therefore changes czasy
    // first and calls this SetUp afterwards.
    server->ustaw_czasy(czasy);
    // Port 0 lets the system pick a free one, so tests can run side by side. The real number is
    // known only after bind, which is why PORT is filled in further down.
    ASSERT_TRUE(server->bind("127.0.0.1", 0)) << server->error();
    server_thread = std::thread([this] { server->run(); });
    // A stop before the run has begun would be lost: wait until it serves.
    ASSERT_TRUE(eventually([&] { return server->running(); }));

    product::configure(product::TAMPILON, "1.1.0", profile.root());
    ds::ustawienia()._PRODUCT = &product::TAMPILON;
    ds::ustawienia()._VERSION = "1.1.0";
    ds::ustawienia().APP_NAME = "Tampilon";
    ds::ustawienia().PORT = server->port();

    okno::WindowOptions o;
    o.title = "Tampilon";
    // Taken after PORT is set, so that the address leads to this test's server.
    o.url = ds::url();
    window = toolkit_->create_window(o);
    api.window = window;
    // Stands in for the user: it keeps a copy of what the dialog was asked with and returns
    // whatever odpowiedz holds at that moment, so a test can change its answer between two calls.
    okno::testing::ustaw_odpowiedz_dialogu([this](const okno::DialogOptions& o) {
      pytania.push_back(o);
      return odpowiedz;
    });
  }
  void TearDown() override {
    // The hooks are global and hold references to this fixture or to locals of the test body, so
    // they must be gone before the next test runs.
    okno::testing::ustaw_odpowiedz_dialogu({});
    platform::testing::set_command_runner({});
    platform::testing::set_system(std::nullopt);
    // stop makes run return and join waits for that. Destroying the thread object while it is
    // still joinable would end the whole test program.
    server->stop();
    server_thread.join();
  }

  // The sentence the page would receive; "" when the call succeeded.
  std::string zdanie(const Json& href) {
    // Only BridgeError is turned into a sentence; any other exception escapes and fails the test.
    // A cancelled dialog also ends in "", as it is not an error.
    try {
      api.save_url(href);
    } catch (const okno::BridgeError& e) {
      return e.what();
    }
    return "";
  }

  static okno_test::Ekran* ekran_;
  static okno::Toolkit* toolkit_;
  web::Czasy czasy;
  IsolatedProfile profile;
  ds::testing::UstawieniaTestu ustawienia_testu;
  EnvGuard konfiguracja;
  std::unique_ptr<web::HttpServer> server;
  std::thread server_thread;
  // Atomic because the handlers count on the server's side while the test reads the value on its
  // own thread.
  std::atomic<int> zapytania{0};
  std::string naglowek;
  std::shared_ptr<okno::Window> window;
  ds::Api api;
  std::vector<okno::DialogOptions> pytania;
  std::vector<std::string> odpowiedz;
};
okno_test::Ekran* Most::ekran_ = nullptr;
okno::Toolkit* Most::toolkit_ = nullptr;

TEST_F(Most, WithoutAWindowDialogsGiveTheirNeutralResultAndNothingIsAsked) {
  ds::Api bez_okna;
  std::filesystem::create_directories(kalmero_core::store::output_dir());
  // The file exists, so the nullopt from save_output below comes from the missing window and not
  // from a missing file.
  write_file(kalmero_core::store::output_dir() / "wynik.pdf", "x");
  EXPECT_EQ(bez_okna.save_output("wynik.pdf"), std::nullopt);
  EXPECT_EQ(bez_okna.save_url("/pobierz/z-naglowkiem"), std::nullopt);
  EXPECT_EQ(bez_okna.pick_folder(), std::nullopt);
  EXPECT_EQ(bez_okna.pick_file(), std::nullopt);
  EXPECT_EQ(bez_okna.pick_files(), std::vector<std::string>{});
  EXPECT_EQ(bez_okna.save_path(), std::nullopt);
  EXPECT_TRUE(pytania.empty());
  // save_url notices the missing window before it fetches anything, so the server is not even
  // asked.
  EXPECT_EQ(zapytania, 0);
}

TEST_F(Most, RefusedHrefsMakeNoRequest) {
  // A listening socket that nobody should connect to.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections to a listening socket by itself and queues them, so an
  // attempt would be visible later even though nobody is accepting at the time.
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // The address was bound with port 0; getsockname has just filled in the port the kernel chose.
  ds::ustawienia().PORT = ntohs(a.sin_port);

  // "//evil.example/x" begins with a slash but names another host, the next one has no leading
  // slash, then comes the empty string, and the last three are not strings at all. The page can
  // pass any JSON, so a wrong type must be refused quietly like a wrong address.
  for (const Json& href : {Json("//evil.example/x"), Json("pobierz/z-naglowkiem"), Json(""), Json(7), Json(nullptr),
                           Json::array({"/pobierz/x"})}) {
    EXPECT_EQ(api.save_url(href), std::nullopt) << href.dump();
  }
  // The socket is non-blocking, so accept fails at once when the queue is empty instead of
  // waiting.
  EXPECT_LT(::accept(s, nullptr, nullptr), 0) << "a refused href still connected";
  ::close(s);
  EXPECT_TRUE(pytania.empty());
}

TEST_F(Most, ProposesTheNameFromTheHeaderOrTheHref) {
  // The extended filename* wins over filename in either order, and its name is matched without
  // regard to case or spaces. Folders are cut off at both kinds of slash. In "z%FFy%2" the byte FF
  // is not valid UTF-8 and becomes the replacement character, while the unfinished "%2" stays as
  // it is. "..%5C..." decodes to "..\...", whose last component is dots alone, so "plik" is
  // proposed.
  const std::vector<std::pair<std::string, std::string>> z_naglowkiem = {
      {"attachment; filename=\"Wizytowki.pdf\"; filename*=UTF-8''Wizyt%C3%B3wki.pdf", "Wizytówki.pdf"},
      {"attachment; FILENAME*  =  utf-8''%E2%80%9ECennik%E2%80%9D.pdf ; filename=\"Cennik.pdf\"", "„Cennik”.pdf"},
      {"attachment; filename=\"a b.pdf\"", "a b.pdf"},
      {"attachment; filename=\"a/b/c.pdf\"", "c.pdf"},
      {"attachment; filename=\"a\\\\b\\\\c.pdf\"", "c.pdf"},
      {"attachment; filename*=UTF-8''z%FFy%2", "z\xEF\xBF\xBDy%2"},
      // The download header as our routes send it: decoded once, so a "%25" in the name stays.
      {kalmero_core::errors::naglowek_pobierania("Rabat 100%25 — Łódź.pdf").at("Content-Disposition"),
       "Rabat 100%25 — Łódź.pdf"},
      // Names that name no file: a neutral one instead of nothing or a folder.
      {"attachment; filename=\"a/\"", "plik"},
      {"attachment; filename*=UTF-8''%2F", "plik"},
      {"attachment; filename=\"..\"", "plik"},
      {"attachment; filename*=UTF-8''..%5C...", "plik"},
  };
  // Every dialog below is cancelled: the name has been proposed by then, and nothing gets written.
  odpowiedz = {};
  for (const auto& [h, nazwa] : z_naglowkiem) {
    naglowek = h;
    // Cleared for each header, so that the size check proves exactly one dialog per call.
    pytania.clear();
    EXPECT_EQ(api.save_url("/pobierz/z-naglowkiem"), std::nullopt);
    ASSERT_EQ(pytania.size(), 1u) << h;
    EXPECT_EQ(pytania[0].save_filename, nazwa) << h;
  }
  // The href gives the name when there is no header: the query is dropped, the last non-empty
  // component is taken and percent-decoded. "Zestawienie%20maj.csv?x=1" becomes "Zestawienie
  // maj.csv", "/api/eksport/" gives "eksport", and "/" has no component left, hence "plik".
  const std::vector<std::pair<std::string, std::string>> bez_naglowka = {
      {"/api/raport/Zestawienie%20maj.csv?x=1", "Zestawienie maj.csv"},
      {"/api/eksport/", "eksport"},
      {"/", "plik"},
  };
  for (const auto& [href, nazwa] : bez_naglowka) {
    pytania.clear();
    EXPECT_EQ(api.save_url(href), std::nullopt);
    ASSERT_EQ(pytania.size(), 1u) << href;
    EXPECT_EQ(pytania[0].save_filename, nazwa) << href;
    EXPECT_EQ(pytania[0].directory, (profile.home() / "Downloads").string());
  }
  // Without a Downloads folder the dialog chooses where to start.
  std::filesystem::remove(profile.home() / "Downloads");
  pytania.clear();
  // Without an argument save_path proposes "wynik.pdf". A given name is cut to its last component,
  // so "raporty/.." leaves ".." and falls back to "plik".
  api.save_path();
  ASSERT_EQ(pytania.size(), 1u);
  EXPECT_EQ(pytania[0].directory, profile.home().string()) << "the home folder, never the working folder";
  EXPECT_EQ(pytania[0].save_filename, "wynik.pdf");
  api.save_path("raporty/..");
  EXPECT_EQ(pytania.back().save_filename, "plik");
}

TEST_F(Most, DialogsStartInTheDownloadsFolderAsTheDesktopNamesIt) {
  namespace fs = std::filesystem;
  const fs::path dom = profile.home(), pobrane = dom / "Pobrane", downloads = dom / "Downloads";
  struct Przypadek {
    std::string wpis;  // XDG_DOWNLOAD_DIR in user-dirs.dirs; "" for no such file
    // Which of the two folders really exist when the dialog opens; the entry in the file alone is
    // not enough.
    bool z_pobranymi, z_downloads;
    fs::path start;
  };
  // The order of choice is the folder the desktop names, then Downloads, then the home folder,
  // each taken only if it exists. An entry of "$HOME/" is the home folder itself and counts as no
  // entry, so the fourth case starts in Downloads.
  const std::vector<Przypadek> przypadki = {
      {"\"$HOME/Pobrane\"", true, true, pobrane},
      {"\"" + pobrane.string() + "\"", true, false, pobrane},
      {"\"$HOME/Pobrane\"", false, true, downloads},  // named, but not there
      {"\"$HOME/\"", false, true, downloads},         // the desktop has none
      {"", false, true, downloads},
      {"\"$HOME/Pobrane\"", false, false, dom},
  };
  for (const auto& p : przypadki) {
    // Leftovers of the previous case would change the outcome, for instance a Pobrane folder where
    // the case needs it named but absent.
    fs::remove_all(dom / ".config");
    fs::remove_all(pobrane);
    fs::remove_all(downloads);
    if (!p.wpis.empty()) write_file(dom / ".config" / "user-dirs.dirs", "# from xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=" + p.wpis + "\n");
    if (p.z_pobranymi) fs::create_directories(pobrane);
    if (p.z_downloads) fs::create_directories(downloads);
    pytania.clear();
    // The save, file and folder dialogs share the same starting rule. odpowiedz is empty, so all
    // three are cancelled and only their options matter.
    api.save_path();
    api.pick_file();
    api.pick_folder();
    ASSERT_EQ(pytania.size(), 3u);
    for (const auto& o : pytania) EXPECT_EQ(o.directory, p.start.string()) << p.wpis << " " << p.z_pobranymi;
  }
}

// The server's own detail is passed on word for word. An answer without a usable one gives a
// general sentence, and a refused connection gives a different one, since waiting may help there.
TEST_F(Most, ErrorAnswersAndAMissingServerGiveTheirSentences) {
  EXPECT_EQ(zdanie("/brak"), "Nie ma już pliku „ulotka.pdf”.");
  EXPECT_EQ(zdanie("/zepsuty"), "Nie udało się przygotować pliku. Spróbuj jeszcze raz.");
  EXPECT_EQ(zdanie("/pusty-detail"), "Nie udało się przygotować pliku. Spróbuj jeszcze raz.");
  // The answer is fetched before the dialog opens, so the user is not asked for a place for a file
  // that cannot be had.
  EXPECT_TRUE(pytania.empty()) << "no dialog for a failed download";
  // Nothing listens on this port, so the connection itself fails and there is no HTTP status to
  // judge by.
  ds::ustawienia().PORT = free_port();
  EXPECT_EQ(zdanie("/pobierz/x"), "Program nie odpowiada. Spróbuj jeszcze raz za chwilę.");
}

TEST_F(Most, HttpErrorBodiesReadAsUtf8Json) {
  EXPECT_EQ(ds::_tresc_bledu_http(R"({"detail": "Zły plik."})"), "Zły plik.");
  // Each body lacks a usable text: empty, not JSON, not an object, a detail of the wrong type,
  // none at all, or blanks. In the last one the JSON escapes decode to a no-break space, an em
  // space and a tab, so a check for ASCII blanks would let it through.
  for (const std::string body : {"", "nie json", "[1]", R"({"detail": 5})", R"({"x": "y"})", R"({"detail": " "})",
                           R"({"detail": "\u00a0\u2003\t"})"})
    EXPECT_EQ(ds::_tresc_bledu_http(body), "Nie udało się przygotować pliku. Spróbuj jeszcze raz.") << body;
  // A broken byte is replaced before the text is shown; it must not cost the user the whole
  // sentence.
  EXPECT_EQ(ds::_tresc_bledu_http("{\"detail\": \"z\xff\"}"), "z\xEF\xBF\xBD");
}

TEST_F(Most, CancelledSaveCreatesNoFileAndAcceptedOneWritesInFull) {
  TempDir cel;
  odpowiedz = {};
  EXPECT_EQ(api.save_url("/pobierz/x"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_empty(cel.path()));
  // Twice as long as the download, so if the old file were overwritten without being emptied,
  // 3145733 bytes of 's' would remain after the new content.
  write_file(cel / "stary.bin", std::string(TRESC.size() * 2, 's'));
  odpowiedz = {(cel / "stary.bin").string()};
  EXPECT_EQ(api.save_url("/pobierz/x"), odpowiedz[0]);
  EXPECT_EQ(read_file(cel / "stary.bin"), TRESC) << "an existing file is emptied first";
}

// A server that lets a client go after half a second without reading.
class MostKrotkoCzeka : public Most {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which passes czasy to the server. It has to stay well below the
    // 1500 ms for which the test's dialog remains open.
    czasy.wysylanie = std::chrono::milliseconds(500);
    Most::SetUp();
  }
};

// The Save dialog kept the answer waiting longer than the server waits: the file is fetched once
// more for the place chosen, and saved whole.
TEST_F(MostKrotkoCzeka, ASaveDialogOpenLongerThanTheServerWaitsStillSavesTheWholeFile) {
  TempDir cel;
  const std::string plik = (cel / "wynik.bin").string();
  // Replaces the recording hook of the fixture, so pytania stays empty in this test.
  okno::testing::ustaw_odpowiedz_dialogu([&](const okno::DialogOptions&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return std::vector<std::string>{plik};
  });
  EXPECT_EQ(api.save_url("/duzy"), plik);
  EXPECT_EQ(read_file(cel / "wynik.bin"), std::string(32 << 20, 'd'));
  EXPECT_EQ(zapytania, 2) << "the first answer was let go while the dialog was open";
}

// The disk fills mid-write: the advice, no partial file under the chosen name or beside it,
// and a file that had the name before keeps its content.
TEST_F(Most, FullDiskGivesTheAdviceAndLeavesNoPartialFile) {
  TempDir dysk;
  // Mounting needs privileges that an ordinary run lacks, so the test is skipped there. With 1 MiB
  // of room the 3 MiB body starts to be written and then runs out of space.
  if (::mount("tmpfs", dysk.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "a small tmpfs cannot be mounted here: " << std::strerror(errno);
  const auto cel = dysk / "Wizytówki.pdf";
  // First with a free name, then with a file already there. The first round must leave the disk
  // empty, or the listing in the second would show more than the old file.
  for (const std::optional<std::string>& stary : {std::optional<std::string>{}, std::optional<std::string>{"stare"}}) {
    if (stary) write_file(cel, *stary);
    odpowiedz = {cel.string()};
    EXPECT_EQ(zdanie("/pobierz/x"),
              "Na dysku zabrakło miejsca (" + dysk.path().string() +
                  "). Zwolnij miejsce — np. usuń stare pliki wynikowe albo kopie zapasowe — i wykonaj operację "
                  "jeszcze raz. Ponowienie bez tego nic nie da.");
    // The whole folder is listed, not just the chosen name, so that a temporary file left next to
    // it is found too.
    std::vector<std::string> pliki;
    for (const auto& e : std::filesystem::directory_iterator(dysk.path())) pliki.push_back(e.path().filename());
    EXPECT_EQ(pliki, stary ? std::vector<std::string>{"Wizytówki.pdf"} : std::vector<std::string>{});
    if (stary) {
      EXPECT_EQ(read_file(cel), *stary);
    }
  }
  ::umount(dysk.path().c_str());
}

TEST_F(Most, ReadOnlyFolderGivesThePermissionAdvice) {
  // Permission bits do not stop root, so for root the refusal has to come from the mount, and that
  // is a different error with a different sentence.
  if (::geteuid() == 0) {
    // Root writes anywhere; a read-only mount refuses it all the same.
    TempDir dysk;
    if (::mount("tmpfs", dysk.path().c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
      GTEST_SKIP() << "a read-only tmpfs cannot be mounted here: " << std::strerror(errno);
    odpowiedz = {(dysk / "a.pdf").string()};
    // Kept in a variable so that the disk is unmounted before the check.
    const std::string s = zdanie("/pobierz/x");
    ::umount(dysk.path().c_str());
    // EROFS is not a permission error: the generic sentence with the file's name.
    EXPECT_EQ(s, "Nie udało się zapisać pliku „a.pdf”. Wybierz inne miejsce.");
    return;
  }
  TempDir folder;
  // Read and execute without write: the folder can be listed and entered, but no file can be
  // created in it.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  odpowiedz = {(folder / "a.pdf").string()};
  EXPECT_EQ(zdanie("/pobierz/x"), "Program nie ma uprawnień do zapisu w tym miejscu (" + folder.path().string() +
                                      "). Sprawdź uprawnienia folderu albo wskaż w Ustawieniach inny folder.");
}

TEST_F(Most, SaveOutputCopiesOnlyFilesOfItsFolderWithTheirTimes) {
  namespace fs = std::filesystem;
  const auto out = kalmero_core::store::output_dir(), kopie = kalmero_core::store::backup_dir();
  write_file(out / "ulotka.pdf", "pdf");
  write_file(kopie / "kopia.zip", "zip");
  // Two days old, so a copy that keeps the time can be told from one stamped with the moment of
  // copying.
  fs::last_write_time(out / "ulotka.pdf", fs::file_time_type::clock::now() - std::chrono::hours(48));
  TempDir cel;
  odpowiedz = {(cel / "moja.pdf").string()};

  EXPECT_EQ(api.save_output("../../etc/ulotka.pdf"), odpowiedz[0]) << "only the last component is looked up";
  EXPECT_EQ(read_file(cel / "moja.pdf"), "pdf");
  EXPECT_EQ(fs::last_write_time(cel / "moja.pdf"), fs::last_write_time(out / "ulotka.pdf"));
  ASSERT_EQ(pytania.size(), 1u);
  EXPECT_EQ(pytania[0].save_filename, "ulotka.pdf");

  // The second argument selects the folder to look in. The same answer is given again, so this
  // save also replaces the earlier copy.
  EXPECT_EQ(api.save_output("kopia.zip", "backups"), odpowiedz[0]);
  EXPECT_EQ(read_file(cel / "moja.pdf"), "zip");
  EXPECT_EQ(api.save_output("kopia.zip"), std::nullopt) << "not in the output folder: no dialog";
  // Two dialogs for three calls: the file is looked up before the user is asked.
  EXPECT_EQ(pytania.size(), 2u);
}

TEST_F(Most, PickersPassFiltersAndReturnTheChoice) {
  // Two paths although some pickers return one: pick_files gives both back, pick_file and
  // pick_folder the first.
  odpowiedz = {"/a/x.pdf", "/a/y.pdf"};
  EXPECT_EQ(api.pick_files(std::vector<std::string>{"PDF (*.pdf)", "*.png"}), odpowiedz);
  EXPECT_EQ(pytania.back().kind, okno::DialogKind::OPEN);
  EXPECT_TRUE(pytania.back().allow_multiple);
  EXPECT_EQ(pytania.back().file_types, (std::vector<std::string>{"PDF (*.pdf)", "*.png"}));
  EXPECT_EQ(api.pick_file(), "/a/x.pdf");
  EXPECT_FALSE(pytania.back().allow_multiple);
  // No filters are left over from the pick_files call before.
  EXPECT_TRUE(pytania.back().file_types.empty());
  EXPECT_EQ(api.pick_folder(), "/a/x.pdf");
  EXPECT_EQ(pytania.back().kind, okno::DialogKind::FOLDER);
  odpowiedz = {};
  EXPECT_EQ(api.pick_files(), std::vector<std::string>{});
  EXPECT_EQ(api.pick_folder(), std::nullopt);
  EXPECT_EQ(api.save_path("raport/roczny.pdf"), std::nullopt);
  EXPECT_EQ(pytania.back().save_filename, "roczny.pdf");
}

TEST_F(Most, OpenExternalOpensOnlyWebAndMailAddresses) {
  std::vector<std::vector<std::string>> started;
  // Takes the place of starting a program. The empty output counts as success, so open_external
  // returns true whenever it gets this far.
  platform::testing::set_command_runner([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return std::optional<std::string>("");
  });
  // A path is put behind the program's own address; other targets need http, https or mailto, in
  // any letter case, and are handed over unchanged. "http:/etc/passwd" has the right scheme but no
  // "//" and so names no host.
  const std::vector<std::pair<std::string, std::optional<std::string>>> przypadki = {
      {"/api/x", ds::url() + "/api/x"},
      {"https://example.org/a?b=1", "https://example.org/a?b=1"},
      {"HTTP://example.org", "HTTP://example.org"},
      {"mailto:biuro@example.org", "mailto:biuro@example.org"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"http:/etc/passwd", std::nullopt},
      {"smb://serwer/udzial", std::nullopt},
      {"/etc/../x.desktop", ds::url() + "/etc/../x.desktop"},  // still a page of the program's server
      {"evil.desktop", std::nullopt},
      {"", std::nullopt},
  };
  using Polecenia = std::vector<std::vector<std::string>>;
  for (const auto& [cel, otwarty] : przypadki) {
    started.clear();
    EXPECT_EQ(api.open_external(cel), otwarty.has_value()) << cel;
    // A refused address must start nothing at all, so the list of commands is compared as well as
    // the result.
    const Polecenia oczekiwane = otwarty ? Polecenia{{"xdg-open", *otwarty}} : Polecenia{};
    EXPECT_EQ(started, oczekiwane) << cel;
  }
}

TEST_F(Most, RevealHandsTheOpenerOnlyAnExistingFolder) {
  namespace fs = std::filesystem;
  std::vector<std::vector<std::string>> started;
  platform::testing::set_command_runner([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return std::optional<std::string>("");
  });
  TempDir d;
  write_file(d / "plik.txt", "x");
  fs::create_directories(d / "Zwykły folder");
  fs::create_directories(d / "Program.app");
  // A bundle by its contents, without the ".app" ending, so checking the name alone would miss it.
  write_file(d / "Pakiet" / "Contents" / "Info.plist", "<plist/>");
  // With an error code a failed symlink does not throw. The path then does not exist, and reveal
  // has to refuse it just the same.
  std::error_code ec;
  fs::create_symlink(d / "plik.txt", d / "dowiazanie", ec);
  for (const std::string& odrzucony : {(d / "plik.txt").string(), (d / "dowiazanie").string(),
                                       (d / "brak").string(), std::string("/etc/passwd")}) {
    EXPECT_FALSE(api.reveal(odrzucony)) << odrzucony;
  }
  EXPECT_TRUE(started.empty()) << started.size();

  // An empty path means the output folder. output_dir gives its path without creating it, so
  // reveal has nothing to show yet.
  EXPECT_FALSE(api.reveal("")) << "no output folder yet";
  fs::create_directories(kalmero_core::store::output_dir());  // as opening the store does
  EXPECT_TRUE(api.reveal(""));
  EXPECT_TRUE(api.reveal((d / "Zwykły folder").string()));
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{
                         {"xdg-open", kalmero_core::store::output_dir().string()},
                         {"xdg-open", (d / "Zwykły folder").string()}}));

  // macOS' opener starts a bundle instead of showing it.
  platform::testing::set_system(platform::System::macos);
  started.clear();
  EXPECT_FALSE(api.reveal((d / "Program.app").string()));
  EXPECT_FALSE(api.reveal((d / "Pakiet").string()));
  EXPECT_TRUE(api.reveal((d / "Zwykły folder").string()));
  platform::testing::set_system(std::nullopt);
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"open", (d / "Zwykły folder").string()}}));

  // The real runner is back, and PATH leads to a folder without xdg-open: the opener cannot be
  // found, and reveal says so with false instead of throwing.
  platform::testing::set_command_runner({});
  EnvGuard bez_opener{{"PATH", profile.root().string()}};
  EXPECT_FALSE(api.reveal("/tmp")) << "no xdg-open on this system";
}

// What the user has just saved opens with its default program, through the page's call too;
// no other file does, nor one saved and then gone.
TEST_F(Most, OpensOnlyWhatItSaved) {
  std::vector<std::vector<std::string>> started;
  platform::testing::set_command_runner([&](const std::vector<std::string>& argv) {
    started.push_back(argv);
    return std::optional<std::string>("");
  });
  TempDir cel;
  write_file(kalmero_core::store::output_dir() / "ulotka.pdf", "pdf");
  write_file(cel / "obcy.pdf", "x");
  const std::string z_wyniku = (cel / "Ulotka — „maj”.pdf").string(), z_pobrania = (cel / "pobrany.bin").string();
  // The folder exists but the file does not, and no save has recorded this path yet.
  EXPECT_FALSE(api.open_saved(z_wyniku)) << "nothing saved yet";
  odpowiedz = {z_wyniku};
  // Both ways of saving, the copy of an output file and the download, must record the chosen path
  // for open_saved.
  ASSERT_EQ(api.save_output("ulotka.pdf"), z_wyniku);
  odpowiedz = {z_pobrania};
  ASSERT_EQ(api.save_url("/pobierz/x"), z_pobrania);

  EXPECT_TRUE(api.open_saved(z_wyniku));
  EXPECT_EQ(api.call("open_saved", Json::array({z_pobrania})), Json(true));
  // A file beside the saved ones, their folder, an existing program and an empty path: being close
  // to a saved file, or existing, is not enough.
  for (const std::string& odrzucony : {(cel / "obcy.pdf").string(), cel.path().string(), std::string("/bin/sh"),
                                       std::string("")})
    EXPECT_EQ(api.call("open_saved", Json::array({odrzucony})), Json(false)) << odrzucony;
  // The record of the save remains, so the existence of the file has to be checked at the time of
  // opening.
  std::filesystem::remove(z_pobrania);
  EXPECT_FALSE(api.open_saved(z_pobrania)) << "gone since";
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"xdg-open", z_wyniku}, {"xdg-open", z_pobrania}}));

  platform::testing::set_system(platform::System::macos);
  started.clear();
  // Opening does not use up the record: the same file opens a second time, now with the macOS
  // command.
  EXPECT_TRUE(api.open_saved(z_wyniku));
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"open", z_wyniku}}));
}

TEST_F(Most, CallDispatchesByNameAndRefusesUnknownMethods) {
  EXPECT_EQ(api.call("app_info", Json::array())["product"], "tampilon");
  odpowiedz = {};
  // An empty optional reaches the page as null, while a cancelled pick_files gives an empty array,
  // so the page can go through the result without a check for null.
  EXPECT_EQ(api.call("save_path", Json::array()), nullptr);
  // The outer array is the argument list and the inner one is the first argument, the filters.
  EXPECT_EQ(api.call("pick_files", Json::array({Json::array({"*.pdf"})})), Json::array());
  EXPECT_EQ(pytania.back().file_types, std::vector<std::string>{"*.pdf"});
  // A name that is not in the table is an error the page gets to see, not a silent null that looks
  // like a cancelled dialog.
  EXPECT_THROW(api.call("usun_wszystko", Json::array()), okno::BridgeError);
}

}  // namespace
