// Crash soak of the real program: rounds of kill -9 while uploads, settings writes and a
// backup are under way, each followed by a restart. After every kill: the database passes
// "PRAGMA integrity_check", every upload and settings write answered 200 is there, and the
// next start removes every work file the kill left and registers every stored file.
// Run: build/dev/bench/awarie_bench [rounds] (default 50). Prints the counts; exit 1 on a loss.
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/web.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
using kalmero_core::Json;
using namespace std::chrono_literals;

std::string jedno(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0) ? sqlite3_column_text(st, 0) : (const unsigned char*)"");
  else
    out = std::string("(błąd: ") + sqlite3_errmsg(db) + ")";
  sqlite3_finalize(st);
  return out;
}

// A work file as the kill left it: a file of the same name made later by the next backup
// (in the same second) is another file.
struct Resztka {
  fs::path sciezka;
  fs::file_time_type czas;
  bool jest() const {
    std::error_code ec;
    const auto t = fs::last_write_time(sciezka, ec);
    return !ec && t == czas;
  }
};

std::vector<Resztka> resztki(const fs::path& dane) {
  std::vector<Resztka> out;
  std::error_code ec;
  for (const char* folder : {"uploads", "backups"})
    for (const auto& e : fs::directory_iterator(dane / folder, ec)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".wgrywany-") || n.starts_with(".tampilon-"))
        out.push_back({e.path(), fs::last_write_time(e.path(), ec)});
    }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rundy = argc > 1 ? std::atoi(argv[1]) : 50;
  kalmero_test::IsolatedProfile profile;
  kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
  store::init();
  // Ballast, so that a backup takes long enough to be cut off.
  store::conn([](store::Connection& c) {
    c.exec("CREATE TABLE balast (x BLOB)");
    for (int i = 0; i < 40; ++i) c.exec("INSERT INTO balast VALUES (randomblob(500000))");
  });

  std::mt19937 los(12345);
  int wgrane = 0, ustawienia = 0, ciete_kopie = 0, usuniete_resztki = 0, odzyskane = 0, straty = 0;
  std::set<std::string> potwierdzone;  // uploads answered 200, ever
  int ostatnie_dni = 0;
  std::vector<Resztka> po_zabiciu;

  for (int runda = 1; runda <= rundy; ++runda) {
    // Every start makes a backup at once when the newest is a day old.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store::backup_dir(), ec))
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 48h, ec);

    const int port = kalmero_test::free_port();
    kalmero_test::Child program(kalmero_test::tampilon_argv(),
                                {{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"},
                                 {"BROWSER", "true"}, {"DISPLAY", std::nullopt}});
    if (!kalmero_test::eventually([&] { return kalmero_test::http("GET", port, "/api/health").has_value(); }, 60s)) {
      std::cerr << "runda " << runda << ": program nie odpowiada\n" << program.err();
      return 1;
    }
    // What the previous kill left is gone, and every stored file is registered.
    for (const auto& p : po_zabiciu) {
      if (p.jest()) {
        std::cerr << "runda " << runda << ": została resztka " << p.sciezka << "\n";
        ++straty;
      } else {
        ++usuniete_resztki;
      }
    }

    std::atomic<bool> dalej{true};
    std::mutex m;
    std::thread wgrywanie([&] {
      std::mt19937 l(runda);
      while (dalej) {
        const std::string tresc(std::uniform_int_distribution<int>(1'000, 400'000)(l), 'p');
        const std::string granica = "----g" + std::to_string(l());
        const std::string body = "--" + granica +
                                 "\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"zamówienie " +
                                 std::to_string(l() % 1000) + ".pdf\"\r\nContent-Type: application/pdf\r\n\r\n" +
                                 tresc + "\r\n--" + granica + "--\r\n";
        auto r = kalmero_test::http("POST", port, "/api/pliki", body,
                                    {{"Content-Type", "multipart/form-data; boundary=" + granica}});
        if (!r || r->status != 200) continue;
        std::lock_guard lock(m);
        potwierdzone.insert(Json::parse(r->body)["pliki"][0]["file_id"].get<std::string>());
        ++wgrane;
      }
    });
    std::thread zapisy([&] {
      while (dalej) {
        const int n = ostatnie_dni % 3650 + 1;
        auto r = kalmero_test::http("POST", port, "/api/ustawienia", Json{{"dni_przechowywania", n}}.dump(),
                                    {{"Content-Type", "application/json"}});
        if (r && r->status == 200) {
          std::lock_guard lock(m);
          ostatnie_dni = n;
          ++ustawienia;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 1500)(los)));
    program.signal(SIGKILL);
    program.wait();
    dalej = false;
    wgrywanie.join();
    zapisy.join();

    po_zabiciu = resztki(store::data_dir());
    for (const auto& p : po_zabiciu)
      if (p.sciezka.parent_path().filename() == "backups") {
        ++ciete_kopie;
        break;
      }

    // The database as the kill left it.
    sqlite3* db = nullptr;
    sqlite3_open(store::db_path().c_str(), &db);
    const std::string wynik = jedno(db, "PRAGMA integrity_check");
    if (wynik != "ok") {
      std::cerr << "runda " << runda << ": integrity_check: " << wynik << "\n";
      ++straty;
    }
    const std::string dni = jedno(db, "SELECT json_extract(value, '$.dni_przechowywania') FROM settings WHERE key = 'settings'");
    // The last answered write is there, or the one after it, which was under way.
    if (ostatnie_dni && dni != std::to_string(ostatnie_dni) && dni != std::to_string(ostatnie_dni % 3650 + 1)) {
      std::cerr << "runda " << runda << ": dni_przechowywania " << dni << ", potwierdzono " << ostatnie_dni << "\n";
      ++straty;
    }
    for (const auto& id : potwierdzone) {
      const std::string sciezka = jedno(db, "SELECT path FROM uploads WHERE file_id = '" + id + "'");
      if (sciezka.empty() || sciezka.starts_with("(błąd") || !fs::exists(sciezka)) {
        std::cerr << "runda " << runda << ": brak wgranego pliku " << id << "\n";
        ++straty;
      }
    }
    const int wierszy = std::atoi(jedno(db, "SELECT count(*) FROM uploads").c_str());
    sqlite3_close(db);
    int plikow = 0;
    for (const auto& e : fs::directory_iterator(store::upload_dir(), ec))
      if (!e.path().filename().string().starts_with(".")) ++plikow;
    odzyskane += std::max(0, plikow - wierszy);  // registered again by the next start
  }

  // A last start: it removes what the last kill left and registers every stored file.
  {
    const int port = kalmero_test::free_port();
    kalmero_test::Child program(kalmero_test::tampilon_argv(),
                                {{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"},
                                 {"BROWSER", "true"}, {"DISPLAY", std::nullopt}});
    kalmero_test::eventually([&] { return kalmero_test::http("GET", port, "/api/health").has_value(); }, 60s);
    program.signal(SIGTERM);
    program.wait();
    for (const auto& p : po_zabiciu) p.jest() ? ++straty : ++usuniete_resztki;
    std::set<std::string> znane;
    for (const auto& r : store::list_uploads(std::nullopt, -1)) znane.insert(fs::path(r["path"].get<std::string>()).filename());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store::upload_dir(), ec)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".") || !znane.count(n)) {
        std::cerr << "po ostatnim starcie: plik bez wiersza albo plik roboczy " << n << "\n";
        ++straty;
      }
    }
  }

  std::cout << "rundy: " << rundy << "\nwgrania potwierdzone: " << wgrane
            << "\nzapisy ustawień potwierdzone: " << ustawienia
            << "\nzabicia w trakcie kopii zapasowej: " << ciete_kopie
            << "\nresztki usunięte przy następnym starcie: " << usuniete_resztki
            << "\npliki bez wiersza po zabiciu (rejestrowane ponownie): " << odzyskane << "\nstraty: " << straty
            << "\n";
  return straty ? 1 : 0;
}
