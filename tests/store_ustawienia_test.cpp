// Data folders, the scoped connection, init and the JSON settings on a real SQLite file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
using kalmero_core::web::Json;
using kalmero_test::read_file;

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
  }
  fs::path flaga() const { return store::data_dir() / "lan_enabled"; }
  // The stored text of a setting, as SQLite holds it.
  std::string surowe(const std::string& key) {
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
  std::string schemat() {
    return store::conn([](store::Connection& c) {
      std::string s;
      for (const auto& r : c.query("SELECT sql FROM sqlite_master ORDER BY name")) s += r.text("sql") + "\n";
      return s;
    });
  }

  kalmero_test::IsolatedProfile profile;
};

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

  store::set_setting("x", 1);
  const std::string przed = schemat();
  store::init();
  EXPECT_EQ(schemat(), przed);
  EXPECT_EQ(store::get_setting("x"), Json(1));
}

TEST_F(Store, InitBringsAnOldUploadsTableUpToDate) {
  store::ensure_dirs();
  store::conn([](store::Connection& c) {
    c.script(
        "CREATE TABLE uploads (file_id TEXT PRIMARY KEY, filename TEXT, path TEXT, pages INTEGER DEFAULT 0, "
        "created_at TEXT);"
        "INSERT INTO uploads (file_id, filename, path, pages, created_at) VALUES ('a', 'a.pdf', '/x', 3, 't');");
  });
  store::init();
  const std::vector<std::string> oczekiwane{"file_id", "filename", "path", "pages", "created_at",
                                            "kind",    "size",     "sha1", "meta"};
  EXPECT_EQ(kolumny("uploads"), oczekiwane);
  const auto row = store::conn([](store::Connection& c) { return c.query_one("SELECT * FROM uploads"); });
  ASSERT_TRUE(row);
  EXPECT_EQ(row->json(), (Json{{"file_id", "a"}, {"filename", "a.pdf"}, {"path", "/x"}, {"pages", 3},
                               {"created_at", "t"}, {"kind", ""}, {"size", 0}, {"sha1", ""}, {"meta", "{}"}}));
}

TEST_F(Store, FlagFollowsTheStoredSettingsObject) {
  store::init();
  struct Przypadek {
    Json wartosc;
    bool flaga;
  };
  const std::vector<Przypadek> przypadki{
      {{{"lan_full_access", true}}, true},   {{{"lan_full_access", false}}, false},
      {{{"lan_full_access", "tak"}}, true},  {{{"lan_full_access", 0}}, false},
      {{{"lan_full_access", ""}}, false},    {{{"lan_full_access", Json::array()}}, false},
      {{{"inne", 1}}, false},                {Json::array({1}), false},
  };
  for (const auto& p : przypadki) {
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

TEST_F(Store, GetSettingDecodesOrGivesTheDefault) {
  store::init();
  store::conn([](store::Connection& c) {
    c.exec("INSERT INTO settings VALUES ('zle', '{nie json'), ('nul', 'null')");
  });
  EXPECT_EQ(store::get_setting("zle", Json("d")), Json("d"));
  EXPECT_EQ(store::get_setting("nul", Json("d")), Json(nullptr));
  EXPECT_EQ(store::get_setting("brak", Json("d")), Json("d"));
  EXPECT_EQ(store::get_setting("brak"), std::nullopt);
}

TEST_F(Store, UpdateSettingsAcceptsOnlyKnownKeysAndAlwaysWrites) {
  store::init();
  const Json domyslne{{"a", 1}, {"b", 2}};
  store::set_setting("settings", {{"stary", "x"}});

  EXPECT_EQ(store::update_settings(domyslne, {{"a", 10}, {"obcy", 5}}),
            (Json{{"a", 10}, {"b", 2}, {"stary", "x"}}));
  EXPECT_EQ(store::get_setting("settings"), (Json{{"a", 10}, {"b", 2}, {"stary", "x"}}));

  const std::vector<std::string> tylko_b_i_c{"b", "c"};
  EXPECT_EQ(store::update_settings(domyslne, {{"a", 99}, {"b", 20}, {"c", 30}}, tylko_b_i_c),
            (Json{{"a", 10}, {"b", 20}, {"stary", "x"}, {"c", 30}}));

  store::delete_setting("settings");
  EXPECT_EQ(store::update_settings(domyslne, {{"a", 5}}, std::vector<std::string>{}), domyslne)
      << "an empty allowed list changes nothing";
  EXPECT_EQ(store::get_setting("settings"), domyslne) << "but the merged object is written";
  EXPECT_EQ(store::settings({{"b", 0}, {"nowy", true}}), (Json{{"b", 2}, {"nowy", true}, {"a", 1}}));
}

TEST_F(Store, PolishLettersAreStoredAsThemselves) {
  store::init();
  const std::string tekst = "Zakład „Łódź” — żółć";
  store::set_setting("firma", tekst);
  EXPECT_EQ(surowe("firma"), "\"" + tekst + "\"");
  EXPECT_EQ(store::get_setting("firma"), Json(tekst));
}

TEST_F(Store, AValueThatIsNotValidUtf8FailsAndNothingIsWritten) {
  store::init();
  store::set_setting("settings", {{"lan_full_access", true}, {"firma", "Łódź"}});
  const std::string zly_utf8 = "\xC5\x82\xFF";
  EXPECT_ANY_THROW(store::set_setting("settings", {{"firma", zly_utf8}}));
  EXPECT_EQ(surowe("settings"), R"({"lan_full_access":true,"firma":"Łódź"})");
  EXPECT_TRUE(fs::exists(flaga()));
  EXPECT_ANY_THROW(store::update_settings({{"firma", ""}}, {{"firma", zly_utf8}}));
  EXPECT_EQ(surowe("settings"), R"({"lan_full_access":true,"firma":"Łódź"})");
}

TEST_F(Store, StoredSettingsThatAreNotAnObjectFailAndInitRemovesTheFlag) {
  store::init();
  store::conn([](store::Connection& c) { c.exec("INSERT INTO settings VALUES ('settings', '[1, 2]')"); });
  EXPECT_THROW(store::settings({{"a", 1}}), std::runtime_error);
  EXPECT_THROW(store::update_settings({{"a", 1}}, {{"a", 2}}), std::runtime_error);
  EXPECT_EQ(surowe("settings"), "[1, 2]") << "nothing written";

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
  store::conn([&](store::Connection& c) { c.exec("INSERT INTO settings VALUES (?, ?)", podstep, "2"); });
  EXPECT_EQ(store::get_setting(podstep), Json(2));

  try {
    store::conn([](store::Connection& c) { c.exec("INSERT INTO brak_tabeli VALUES (1)"); });
    FAIL() << "no error";
  } catch (const store::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("no such table: brak_tabeli"), std::string::npos) << e.what();
  }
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
          store::update_settings({{"licznik", 0}}, {{"licznik", i}});
        } catch (const std::exception& e) {
          std::lock_guard lock(m);
          if (bledy++ == 0) pierwszy_blad = e.what();
        }
      }
    });
  }
  for (auto& w : pula) w.join();
  EXPECT_EQ(bledy, 0) << pierwszy_blad;
  const auto ile = store::conn([](store::Connection& c) {
    return c.query_one("SELECT count(*) AS n FROM settings WHERE key LIKE 'k%'")->integer("n");
  });
  EXPECT_EQ(ile, watki * zapisy);
}

}  // namespace
