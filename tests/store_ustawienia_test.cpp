// Data folders, the scoped connection, init and the JSON settings on a real SQLite file.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "kalmero_core/errors.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/store/koniec.hpp"
#include "kalmero_core/tekst.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
using kalmero_core::Json;
using kalmero_test::read_file;

// Gives each test a fresh profile, since GoogleTest builds a new fixture object per test, and
// configures the product with that profile's root. It does not call store::init(), so a test can
// first lay down an older database or redirect the data folder.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
  }
  // The file that mirrors "lan_full_access" from the stored "settings" object; its presence is
  // what counts as "on".
  fs::path flaga() const { return store::data_dir() / "lan_enabled"; }
  // The stored text of a setting, as SQLite holds it.
  std::string surowe(const std::string& key) {
    // The key must exist: the row is dereferenced without a check.
    return store::conn([&](store::Connection& c) {
      return c.query_one("SELECT value FROM settings WHERE key = ?", key)->text("value");
    });
  }
  std::vector<std::string> kolumny(const std::string& tabela) {
    std::vector<std::string> out;
    store::conn([&](store::Connection& c) {
      for (const auto& r : c.query("SELECT name FROM pragma_table_info(?)", tabela)) out.push_back(r.text(0));
    });
    return out;
  }
  // Sorted by name, so two schemas compare equal whatever order their tables were created in.
  std::string schemat() {
    return store::conn([](store::Connection& c) {
      std::string s;
      for (const auto& r : c.query("SELECT sql FROM sqlite_master ORDER BY name")) s += r.text("sql") + "\n";
      return s;
    });
  }

  // The sqlite3 program holding the write lock (a write in an open transaction) for
  // `sekundy`; returned once it holds it.
  std::unique_ptr<kalmero_test::Child> pisarz(int sekundy) {
    const fs::path znak = profile.root() / "blokada";
    // A marker left by an earlier call would end the wait below before the lock is held.
    fs::remove(znak);
    // BEGIN IMMEDIATE takes the write lock at once, and the marker is touched only after the
    // INSERT, so its presence means the lock is held. The sleep then keeps the transaction open
    // until COMMIT. Paths and the time travel as environment variables, which spares quoting them
    // inside the shell command.
    auto p = std::make_unique<kalmero_test::Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "printf 'BEGIN IMMEDIATE;\\nINSERT INTO settings VALUES (1, 1);\\n.shell touch \"%s\"\\n"
                                 ".shell sleep %s\\nCOMMIT;\\n' \"$ZNAK\" \"$CZAS\" | sqlite3 \"$BAZA\"",
                                 "sh"},
        std::map<std::string, std::optional<std::string>>{
            {"ZNAK", znak.string()}, {"CZAS", std::to_string(sekundy)}, {"BAZA", store::db_path().string()}});
    EXPECT_TRUE(kalmero_test::eventually([&] { return fs::exists(znak); }, std::chrono::seconds(10))) << p->err();
    return p;
  }

  kalmero_test::IsolatedProfile profile;
};

// The order of a newly created table. One brought up to date from an older layout has the same
// columns in another order.
const std::vector<std::string> WSZYSTKIE_KOLUMNY{"file_id", "filename", "path", "kind",      "pages",
                                                 "size",    "sha1",     "meta", "created_at"};

TEST_F(Store, InitOnEmptyFolderCreatesFoldersAndTablesAndASecondInitChangesNothing) {
  store::init();
  for (const fs::path& d : {store::upload_dir(), store::output_dir(), store::backup_dir(), store::branding_dir()})
    EXPECT_TRUE(fs::is_directory(d)) << d;
  EXPECT_TRUE(fs::is_regular_file(store::db_path()));
  EXPECT_EQ(kolumny("settings"), (std::vector<std::string>{"key", "value"}));
  EXPECT_EQ(kolumny("uploads"), WSZYSTKIE_KOLUMNY);
  EXPECT_FALSE(fs::exists(flaga()));

  // A row written between the two calls shows that the second init keeps the data as well as the
  // schema.
  store::set_setting("x", 1);
  const std::string przed = schemat();
  store::init();
  EXPECT_EQ(schemat(), przed);
  EXPECT_EQ(store::get_setting("x"), Json(1));
}

TEST_F(Store, InitBringsAnOldUploadsTableUpToDate) {
  // Only the folders are made here, so that init() meets an existing old table instead of creating
  // a new one.
  store::ensure_dirs();
  store::conn([](store::Connection& c) {
    c.script(
        "CREATE TABLE uploads (file_id TEXT PRIMARY KEY, filename TEXT, path TEXT, pages INTEGER DEFAULT 0, "
        "created_at TEXT);"
        "INSERT INTO uploads (file_id, filename, path, pages, created_at) VALUES ('a', 'a.pdf', '/x', 3, 't');");
  });
  store::init();
  // The missing columns are appended after the old ones, hence the difference from
  // WSZYSTKIE_KOLUMNY.
  const std::vector<std::string> oczekiwane{"file_id", "filename", "path", "pages", "created_at",
                                            "kind",    "size",     "sha1", "meta"};
  EXPECT_EQ(kolumny("uploads"), oczekiwane);
  const auto row = store::conn([](store::Connection& c) { return c.query_one("SELECT * FROM uploads"); });
  ASSERT_TRUE(row);
  // The old row keeps its values, such as pages 3, and gets defaults for the added columns: an
  // empty kind and sha1, size 0 and "{}" as meta.
  EXPECT_EQ(row->json(), (Json{{"file_id", "a"}, {"filename", "a.pdf"}, {"path", "/x"}, {"pages", 3},
                               {"created_at", "t"}, {"kind", ""}, {"size", 0}, {"sha1", ""}, {"meta", "{}"}}));
}

TEST_F(Store, FlagFollowsTheStoredSettingsObject) {
  store::init();
  struct Przypadek {
    Json wartosc;
    bool flaga;
  };
  // The value is judged by truthiness, not by type: "tak" turns the flag on, while 0, an empty
  // string and an empty array turn it off. An object without the key, or a value that is no object
  // at all, counts as off.
  const std::vector<Przypadek> przypadki{
      {{{"lan_full_access", true}}, true},   {{{"lan_full_access", false}}, false},
      {{{"lan_full_access", "tak"}}, true},  {{{"lan_full_access", 0}}, false},
      {{{"lan_full_access", ""}}, false},    {{{"lan_full_access", Json::array()}}, false},
      {{{"inne", 1}}, false},                {Json::array({1}), false},
  };
  for (const auto& p : przypadki) {
    // Every pass overwrites the same setting, so the table exercises removing the flag after a
    // "true" as well as creating it.
    store::set_setting("settings", p.wartosc);
    EXPECT_EQ(fs::exists(flaga()), p.flaga) << p.wartosc.dump();
    if (p.flaga) {
      EXPECT_EQ(read_file(flaga()), "1");
    }
  }

  store::set_setting("settings", {{"lan_full_access", true}});
  store::set_setting("inny", {{"lan_full_access", false}});
  EXPECT_TRUE(fs::exists(flaga())) << "another key leaves the flag alone";
  store::delete_setting("settings");
  EXPECT_TRUE(fs::exists(flaga())) << "deleting does not touch the flag";
  store::init();
  EXPECT_FALSE(fs::exists(flaga())) << "the next init brings it in line";
}

TEST_F(Store, TheAccessKeyIsMadeAndReplacedInADataFolderWithPolishLetters) {
  // As under a Windows account whose name has them (C:\Users\Łukasz\AppData\Roaming).
  const fs::path dane = profile.root() / u8"Łukasz" / "data";
  // Has to precede init(), which creates the folders wherever the variable points at that moment.
  // The path is passed as UTF-8, since path::string() on Windows would go through the system's
  // code page.
  profile.env.set("TAMPILON_DATA", kalmero_core::tekst::utf8(dane));
  store::init();
  store::set_setting("settings", {{"lan_full_access", true}});
  const std::string klucz = store::klucz_dostepu();
  EXPECT_EQ(klucz.size(), 32u) << "turning network access on makes the key";
  EXPECT_EQ(read_file(dane / "klucz_dostepu"), klucz);
  const std::string nowy = store::nowy_klucz_dostepu();
  EXPECT_NE(nowy, klucz);
  // The later read must give the replacement, so no older key may linger in memory or on disk.
  EXPECT_EQ(store::klucz_dostepu(), nowy);
  EXPECT_FALSE(fs::exists(dane / "klucz_dostepu.nowy")) << "the work file is put in place";
}

TEST_F(Store, GetSettingDecodesOrGivesTheDefault) {
  store::init();
  // Written with plain SQL because set_setting() encodes its value and could not store broken
  // JSON.
  store::conn([](store::Connection& c) {
    c.exec("INSERT INTO settings VALUES ('zle', '{nie json'), ('nul', 'null')");
  });
  EXPECT_EQ(store::get_setting("zle", Json("d")), Json("d"));
  // A stored null is a value, so it wins over the default; broken JSON and a missing key give the
  // default.
  EXPECT_EQ(store::get_setting("nul", Json("d")), Json(nullptr));
  EXPECT_EQ(store::get_setting("brak", Json("d")), Json("d"));
  EXPECT_EQ(store::get_setting("brak"), std::nullopt);
}

TEST_F(Store, UpdateSettingsAcceptsOnlyKnownKeysAndAlwaysWrites) {
  store::init();
  const Json domyslne{{"a", 1}, {"b", 2}};
  store::set_setting("settings", {{"stary", "x"}});

  // "a" is among the defaults and is taken, "obcy" is not and is dropped. "stary" is not a default
  // either, but it was already stored and therefore stays.
  EXPECT_EQ(store::update_settings(domyslne, {{"a", 10}, {"obcy", 5}}),
            (Json{{"a", 10}, {"b", 2}, {"stary", "x"}}));
  EXPECT_EQ(store::get_setting("settings"), (Json{{"a", 10}, {"b", 2}, {"stary", "x"}}));

  const std::vector<std::string> tylko_b_i_c{"b", "c"};
  // A given list replaces the defaults as the filter: "a" is refused although it is a default, so
  // it stays 10, while "c" is accepted although it is not.
  EXPECT_EQ(store::update_settings(domyslne, {{"a", 99}, {"b", 20}, {"c", 30}}, tylko_b_i_c),
            (Json{{"a", 10}, {"b", 20}, {"stary", "x"}, {"c", 30}}));

  store::delete_setting("settings");
  EXPECT_EQ(store::update_settings(domyslne, {{"a", 5}}, std::vector<std::string>{}), domyslne)
      << "an empty allowed list changes nothing";
  EXPECT_EQ(store::get_setting("settings"), domyslne) << "but the merged object is written";
  // Stored values lie over the defaults passed in: the stored b of 2 beats the default 0, "nowy"
  // comes from the defaults, and "a" from the store alone.
  EXPECT_EQ(store::settings({{"b", 0}, {"nowy", true}}), (Json{{"b", 2}, {"nowy", true}, {"a", 1}}));
}

TEST_F(Store, PolishLettersAreStoredAsThemselves) {
  store::init();
  const std::string tekst = "Zakład „Łódź” — żółć";
  store::set_setting("firma", tekst);
  // Looks at the raw text, because escaped letters would decode to the same string and a check
  // through get_setting() could not tell them apart.
  EXPECT_EQ(surowe("firma"), "\"" + tekst + "\"");
  EXPECT_EQ(store::get_setting("firma"), Json(tekst));
}

TEST_F(Store, AValueThatIsNotValidUtf8FailsAndNothingIsWritten) {
  store::init();
  store::set_setting("settings", {{"lan_full_access", true}, {"firma", "Łódź"}});
  // The first two bytes are a valid "ł"; 0xFF cannot occur anywhere in UTF-8.
  const std::string zly_utf8 = "\xC5\x82\xFF";
  EXPECT_ANY_THROW(store::set_setting("settings", {{"firma", zly_utf8}}));
  EXPECT_EQ(surowe("settings"), R"({"lan_full_access":true,"firma":"Łódź"})");
  // The refused object has no "lan_full_access", so storing it would have removed the flag. That
  // the flag is still there shows the failure comes before the flag is touched.
  EXPECT_TRUE(fs::exists(flaga()));
  EXPECT_ANY_THROW(store::update_settings({{"firma", ""}}, {{"firma", zly_utf8}}));
  EXPECT_EQ(surowe("settings"), R"({"lan_full_access":true,"firma":"Łódź"})");
}

TEST_F(Store, StoredSettingsThatAreNotAnObjectFailAndInitRemovesTheFlag) {
  store::init();
  store::conn([](store::Connection& c) { c.exec("INSERT INTO settings VALUES ('settings', '[1, 2]')"); });
  // A stored array is reported rather than replaced by the defaults, so an update cannot silently
  // overwrite it.
  EXPECT_THROW(store::settings({{"a", 1}}), std::runtime_error);
  EXPECT_THROW(store::update_settings({{"a", 1}}, {{"a", 2}}), std::runtime_error);
  EXPECT_EQ(surowe("settings"), "[1, 2]") << "nothing written";

  // Placed by hand to stand for a flag out of step with the settings; init() takes a value that is
  // not an object as "off" and does not fail on it.
  kalmero_test::write_file(flaga(), "1");
  store::init();
  EXPECT_FALSE(fs::exists(flaga()));
}

TEST_F(Store, ConnCommitsOnANormalEndAndDiscardsOnFailure) {
  store::init();
  EXPECT_THROW(store::conn([](store::Connection& c) {
                 c.exec("INSERT INTO settings VALUES (?, ?)", "porzucony", "1");
                 throw std::runtime_error("przerwane");
               }),
               std::runtime_error);
  EXPECT_EQ(store::get_setting("porzucony"), std::nullopt);

  // Parameters are bound, never spliced into the statement.
  const std::string podstep = "x'); DROP TABLE settings; --";
  // The quote and the DROP end up as ordinary characters of a key; the read that follows would
  // fail if the table had gone.
  store::conn([&](store::Connection& c) { c.exec("INSERT INTO settings VALUES (?, ?)", podstep, "2"); });
  EXPECT_EQ(store::get_setting(podstep), Json(2));

  try {
    store::conn([](store::Connection& c) { c.exec("INSERT INTO brak_tabeli VALUES (1)"); });
    FAIL() << "no error";
  } catch (const store::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("no such table: brak_tabeli"), std::string::npos) << e.what();
  }
}

TEST_F(Store, EveryWriteOfAFailedBlockIsDiscardedHoweverItIsWritten) {
  store::init();
  // SQLite itself says which statements write: comments, brackets and case do not hide one.
  const std::vector<std::string> zapisy = {
      "/* komentarz */ INSERT INTO settings VALUES ('a', '1')",
      "-- komentarz\n  insert into settings values ('b', '1')",
      "/* a */ -- b\n/* c */REPLACE INTO settings VALUES ('c', '1')",
      "WITH w(k) AS (SELECT 'd') INSERT INTO settings SELECT k, '1' FROM w",
      "/**/UPDATE settings SET value = '2' WHERE key = 'stary'",
      "/* x */ DELETE FROM settings WHERE key = 'stary'",
      "/* x */ CREATE TABLE nowa (x)",
  };
  // Gives the UPDATE and DELETE statements a row to hit; without it they would change nothing and
  // prove nothing.
  store::set_setting("stary", 1);
  for (const auto& sql : zapisy) {
    // The exception comes after the statement has succeeded, so the write exists and has to be
    // rolled back. It must also leave conn() unchanged in type.
    EXPECT_THROW(store::conn([&](store::Connection& c) {
                   c.exec(sql);
                   throw std::runtime_error("przerwane");
                 }),
                 std::runtime_error)
        << sql;
  }
  // The single row is "stary"; each INSERT or REPLACE that survived would raise the count.
  EXPECT_EQ(store::conn([](store::Connection& c) { return c.query_one("SELECT count(*) FROM settings")->integer(0); }),
            1);
  EXPECT_EQ(store::get_setting("stary"), Json(1));
  // Creating a table is rolled back like any other write.
  EXPECT_EQ(kolumny("nowa"), std::vector<std::string>{});
}

#ifndef _WIN32  // the other process is a POSIX shell
// The end of the store's use leaves the log with its room (for removals on a full disk) but
// none of the frames it folded in: the next start does not read them back. Another process
// that holds the write lock is not waited for.
TEST_F(Store, TheEndLeavesTheLogsRoomWithoutItsFramesAndWaitsForNoWriter) {
  store::init();
  // 300 values of 2000 characters are 600,000 bytes, enough for the log to pass the 500,000
  // asserted below. That makes the later size comparison meaningful.
  for (int i = 0; i < 300; ++i) store::set_setting("klucz" + std::to_string(i), std::string(2000, 'x'));
  const fs::path log = store::db_path().string() + "-wal";
  const auto rozmiar = fs::file_size(log);
  ASSERT_GT(rozmiar, 500'000u);
  store::zamknij_baze();
  // The size stays the same: the log is neither truncated nor deleted at the end.
  EXPECT_EQ(fs::file_size(log), rozmiar);
  // The frames the next first connection finds valid in the log.
  EXPECT_LE(store::conn([](store::Connection& c) { return c.query("PRAGMA wal_checkpoint(PASSIVE)").at(0).integer(1); }), 1);
  EXPECT_EQ(store::get_setting("klucz299"), Json(std::string(2000, 'x')));
  // Closing must leave no trace in user_version, which stays at SQLite's default of 0.
  EXPECT_EQ(store::conn([](store::Connection& c) { return c.query("PRAGMA user_version").at(0).integer(0); }), 0);

  // Opens the store for use again after zamknij_baze().
  store::init();
  store::set_setting("x", 1);
  // The write lock held for 6 s: a wait for it (the busy timeout is 10 s) would outlast it.
  const auto blokada = pisarz(6);
  store::zamknij_baze();
  EXPECT_TRUE(blokada->running()) << "the end waited for the writer";
  // An exit code of 0 means the writer committed undisturbed. Its end is awaited before the
  // database is read and the profile goes away.
  EXPECT_EQ(blokada->wait(std::chrono::seconds(30)), 0) << blokada->err();
  EXPECT_EQ(store::get_setting("x"), Json(1));
}

TEST_F(Store, AStartBesideAProcessHoldingTheWriteLockNeedsNoLock) {
  store::init();
  // Written before the lock is taken, since this write would itself need it.
  store::set_setting("x", 1);
  // The lock held for 14 s, longer than the busy timeout of 10 s.
  const auto blokada = pisarz(14);

  // With folders and tables in place init() must manage with reads alone, which a writer does not
  // block in write-ahead logging. An attempt to write would wait 10 s and then fail, as the lock
  // lasts 14 s.
  EXPECT_NO_THROW(store::init());
  EXPECT_EQ(store::get_setting("x"), Json(1));
  EXPECT_TRUE(blokada->running()) << "the lock was held all through the start";
  EXPECT_EQ(blokada->wait(std::chrono::seconds(30)), 0) << blokada->err();
}
#endif

#ifndef _WIN32  // POSIX permission bits
TEST_F(Store, FoldersAndDatabaseBelongToTheAccountAlone) {
  store::init();
  store::set_setting("x", 1);
  // The mask keeps the read, write and execute bits and drops the set-id and sticky bits, so the
  // values compare exactly.
  const auto tryb = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto tylko_konto = fs::perms::owner_all;
  for (const fs::path& d : {store::data_dir(), store::upload_dir(), store::output_dir(), store::backup_dir(),
                            store::branding_dir()})
    EXPECT_EQ(tryb(d), tylko_konto) << d;
  store::Connection otwarta = store::_otworz();  // keeps "-wal" and "-shm" in place
  otwarta.exec("INSERT INTO settings VALUES ('y', '1')");
  otwarta.commit();
  for (const std::string suf : {"", "-wal", "-shm"})
    EXPECT_EQ(tryb(store::db_path().string() + suf), fs::perms::owner_read | fs::perms::owner_write) << suf;
  // The call also creates the output file, under the name built from the prefix, the stamp and the
  // suffix; its permissions are read next.
  const std::string stamp = store::unique_stamp("wynik-", ".pdf");
  EXPECT_EQ(tryb(store::output_dir() / ("wynik-" + stamp + ".pdf")), fs::perms::owner_read | fs::perms::owner_write);

  // What is already there is left as it is.
  fs::permissions(store::upload_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A second init must not narrow permissions that someone widened on purpose.
  store::init();
  EXPECT_EQ(tryb(store::upload_dir()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}
#endif

TEST_F(Store, AFullDatabaseGetsTheDiskFullAdvice) {
  store::init();
  try {
    store::conn([](store::Connection& c) {
      // SQLite's own "database or disk is full", without filling a real disk.
      c.query("PRAGMA max_page_count = 1");
      // SQLite does not lower the page limit below the current size, so the limit becomes the size
      // the file already has. The 100,000 characters need new pages and hit it.
      c.exec("INSERT INTO settings VALUES ('duzy', ?)", std::string(100'000, 'x'));
    });
    FAIL() << "no error";
  } catch (const store::DbError& e) {
    EXPECT_EQ(e.code(), 13) << e.what();  // SQLITE_FULL
    // A full database is mapped to the system's "no space" error, so it gets the same advice as a
    // failed file write.
    const auto blad = kalmero_core::errors::jako_blad_systemu(e);
    ASSERT_TRUE(blad);
    EXPECT_EQ(blad->numer(), ENOSPC);
    // rfind() with position 0 can match only at the start, so this tests the beginning of the
    // advice, including the data folder.
    EXPECT_EQ(kalmero_core::errors::rada_dla_systemu_plikow(e).rfind(
                  "Na dysku zabrakło miejsca (" + store::data_dir().string() + ")", 0),
              0u)
        << kalmero_core::errors::rada_dla_systemu_plikow(e);
  }
  try {
    store::conn([](store::Connection& c) { c.exec("INSERT INTO brak VALUES (1)"); });
  } catch (const store::DbError& e) {
    // Zero means that no system error corresponds to this failure.
    EXPECT_EQ(e.numer(), 0);
    EXPECT_EQ(kalmero_core::errors::rada_dla_systemu_plikow(e), "") << "other database failures get no such advice";
  }
}

TEST_F(Store, ConcurrentSettingsUpdatesOfDifferentKeysLoseNothing) {
  store::init();
  constexpr int klienci = 8, zapisy = 200;
  Json domyslne = Json::object();
  // Every key starts at 0 while the threads write from 1, so a value that was never stored stands
  // out.
  for (int k = 0; k < klienci; ++k) domyslne["k" + std::to_string(k)] = 0;
  std::atomic<int> bledy{0};
  std::vector<std::thread> pula;
  for (int k = 0; k < klienci; ++k) {
    // k is captured by value, because the loop changes it while the threads already run.
    pula.emplace_back([&, k] {
      const std::string klucz = "k" + std::to_string(k);
      for (int i = 1; i <= zapisy; ++i) {
        try {
          // Each answer already holds the caller's own value.
          if (store::update_settings(domyslne, {{klucz, i}})[klucz] != i) ++bledy;
        } catch (const std::exception&) {
          ++bledy;
        }
      }
    });
  }
  for (auto& w : pula) w.join();
  EXPECT_EQ(bledy, 0);
  const Json koniec = store::settings(domyslne);
  // Each thread writes its own key inside one shared object. If reading and writing back were not
  // a single step, one thread could restore another's older value and a key would end below 200.
  for (int k = 0; k < klienci; ++k) EXPECT_EQ(koniec["k" + std::to_string(k)], zapisy) << k;
}

TEST_F(Store, ManyThreadsWritingSettingsAtOnceAllSucceed) {
  store::init();
  constexpr int watki = 8, zapisy = 25;
  std::atomic<int> bledy{0};
  std::string pierwszy_blad;
  std::mutex m;
  std::vector<std::thread> pula;
  for (int t = 0; t < watki; ++t) {
    pula.emplace_back([&, t] {
      for (int i = 0; i < zapisy; ++i) {
        try {
          store::set_setting("k" + std::to_string(t) + "-" + std::to_string(i), i);
          // All threads also fight over one shared key. Its final value depends on timing, so only
          // the absence of errors is checked.
          store::update_settings({{"licznik", 0}}, {{"licznik", i}});
        } catch (const std::exception& e) {
          std::lock_guard lock(m);
          // The mutex protects the text; the counter tells whether this is the first failure, so
          // later ones do not replace its message. The text is read only after all threads have
          // joined.
          if (bledy++ == 0) pierwszy_blad = e.what();
        }
      }
    });
  }
  for (auto& w : pula) w.join();
  EXPECT_EQ(bledy, 0) << pierwszy_blad;
  const auto ile = store::conn([](store::Connection& c) {
    // The pattern matches the threads' own keys, from "k0-0" to "k7-24", and leaves out the
    // "settings" row that update_settings() writes. That gives 8 times 25, or 200 rows.
    return c.query_one("SELECT count(*) AS n FROM settings WHERE key LIKE 'k%'")->integer("n");
  });
  EXPECT_EQ(ile, watki * zapisy);
}

}  // namespace
