// Power cuts with the real program. Its data folder lies on a file system that keeps only what
// was synced (support/zasilanie): the power goes after every N-th change of the file system
// during a backup, an upload, a result and the repair of a damaged database, the disk is left
// as it would be (only what was synced; or that and every folder's names as they were at the
// cut), and the program starts again on it. After every cut: the database passes quick_check;
// every upload and result answered 200 is there, whole; a healthy backup with data is there
// whenever the list showed one before; the lists show nothing the user never saw (no part of a
// file, no work file, no broken archive). ZASILANIE_CIECIA sets the cuts per operation (64 by
// default; a longer run takes a larger number).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "kalmero_core/product.hpp"
#include "kalmero_core/web.hpp"
#include "support/support.hpp"
#include "support/zasilanie.hpp"

namespace {

namespace fs = std::filesystem;
using kalmero_core::Json;
using kalmero_test::Child;
using kalmero_test::Zasilanie;
using namespace std::chrono_literals;

int ciecia_na_operacje() {
  const char* v = std::getenv("ZASILANIE_CIECIA");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 64;
}

// The answer of "PRAGMA quick_check" for the database `plik` with its log, read from a copy so
// that nothing of the folder changes.
std::string quick_check(const fs::path& plik) {
  kalmero_test::TempDir kopia;
  const fs::path baza = kopia / "baza.sqlite";
  std::error_code ec;
  if (!fs::copy_file(plik, baza, ec)) return "brak bazy: " + ec.message();
  fs::copy_file(fs::path(plik) += "-wal", fs::path(baza) += "-wal", ec);
  sqlite3* db = nullptr;
  std::string wynik;
  if (sqlite3_open(baza.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA quick_check",
        [](void* w, int, char** kol, char**) {
          auto& s = *static_cast<std::string*>(w);
          s += (s.empty() ? "" : "; ") + std::string(kol[0] ? kol[0] : "");
          return 0;
        },
        &wynik, nullptr);
    if (wynik.empty()) wynik = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return wynik;
}

// An archive of the program is healthy when libzip finds it consistent and the database in it
// reads whole (its CRC) and passes quick_check; it holds data unless its comment says otherwise.
struct Archiwum {
  std::string blad;  // empty: healthy
  bool z_danymi = false;
};

Archiwum zbadaj(const fs::path& plik, const std::string& nazwa_bazy) {
  int err = 0;
  zip_t* z = zip_open(plik.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) return {"libzip nie otwiera (" + std::to_string(err) + ")"};
  Archiwum a;
  int dlugosc = 0;
  const char* komentarz = zip_get_archive_comment(z, &dlugosc, ZIP_FL_ENC_RAW);
  a.z_danymi = !(komentarz && std::string_view(komentarz, static_cast<std::size_t>(dlugosc)) == "pusta baza");
  std::string tresc;
  if (zip_file_t* f = zip_fopen(z, nazwa_bazy.c_str(), 0)) {
    char bufor[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, bufor, sizeof bufor)) > 0) tresc.append(bufor, static_cast<std::size_t>(n));
    if (n < 0) a.blad = "nie czyta się do końca";
    zip_fclose(f);
  } else {
    a.blad = "brak bazy w archiwum";
  }
  zip_discard(z);
  if (a.blad.empty()) {
    kalmero_test::TempDir d;
    kalmero_test::write_file(d / "b.sqlite", tresc);
    if (const std::string qc = quick_check(d / "b.sqlite"); qc != "ok") a.blad = "quick_check: " + qc;
  }
  return a;
}

// One run: the program over the folder on the layer, and what the user has seen of it.
class Przebieg {
 public:
  Przebieg()
      : zasilanie_(profile_.root() / "tlo", profile_.data()),
        db_(kalmero_core::product::TAMPILON.db_name),
        port_(kalmero_test::free_port()) {}

  Zasilanie& zasilanie() { return zasilanie_; }
  fs::path baza() const { return profile_.data() / db_; }

  // Starts the program; true once it answers. With `do_odciecia`, false when the power went
  // (or the program ended) first.
  bool uruchom(bool do_odciecia = false) {
    program_ = std::make_unique<Child>(
        kalmero_test::tampilon_argv(),
        std::map<std::string, std::optional<std::string>>{{"TAMPILON_PORT", std::to_string(port_)},
                                                          {"TAMPILON_NO_WINDOW", "1"},
                                                          {"DISPLAY", std::nullopt},
                                                          {"WAYLAND_DISPLAY", std::nullopt},
                                                          {"BROWSER", "true"}});
    bool odpowiada = false;
    kalmero_test::eventually(
        [&] {
          odpowiada = kalmero_test::http("GET", port_, "/api/health").has_value();
          return odpowiada || !program_->running() || (do_odciecia && zasilanie_.stan().odciete);
        },
        60s);
    return odpowiada;
  }
  std::string log_programu() const { return program_ ? program_->err() : ""; }

  // The power goes: the program dies where it stands and the disk keeps what was synced.
  void odetnij() {
    if (program_) {
      program_->signal(SIGKILL);
      program_->wait();
    }
    program_.reset();
    zasilanie_.przywroc();
  }

  std::optional<kalmero_test::Reply> http(const std::string& metoda, const std::string& cel,
                                          const std::string& body = "",
                                          const std::map<std::string, std::string>& naglowki = {}) {
    return kalmero_test::http(metoda, port_, cel, body, naglowki);
  }
  Json json(const std::string& cel) {
    auto r = http("GET", cel);
    return r && r->status == 200 ? Json::parse(r->body, nullptr, false) : Json();
  }

  // The user's operations; each remembers what was answered 200.
  bool wgraj() {
    const std::string nazwa = "zamowienie-" + std::to_string(wyslane_.size()) + ".pdf";
    std::string tresc;
    while (tresc.size() < 96 * 1024) tresc += nazwa + " " + std::to_string(tresc.size()) + "\n";
    wyslane_[nazwa] = tresc;
    const std::string granica = "----granica" + std::to_string(wyslane_.size());
    const std::string body = "--" + granica + "\r\nContent-Disposition: form-data; name=\"plik\"; filename=\"" + nazwa +
                             "\"\r\nContent-Type: application/pdf\r\n\r\n" + tresc + "\r\n--" + granica + "--\r\n";
    auto r = http("POST", "/api/pliki", body, {{"Content-Type", "multipart/form-data; boundary=" + granica}});
    if (!r || r->status != 200) return false;
    wgrane_[Json::parse(r->body)["pliki"][0]["file_id"].get<std::string>()] = nazwa;
    return true;
  }
  bool zestaw() {
    if (wgrane_.empty()) return false;
    auto r = http("POST", "/api/wyniki", Json{{"pliki", {wgrane_.begin()->first}}}.dump(),
                  {{"Content-Type", "application/json"}});
    if (!r || r->status != 200) return false;
    wyniki_.insert(Json::parse(r->body)["nazwa"].get<std::string>());
    return true;
  }
  bool zrob_kopie() {
    auto r = http("POST", "/api/kopie");
    return r && r->status == 200;
  }
  // The database damaged while the program is stopped, durably.
  void uszkodz_baze() {
    const int fd = ::open(baza().c_str(), O_WRONLY | O_TRUNC);
    const std::string smieci = "to już nie jest baza danych";
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, smieci.data(), smieci.size()), static_cast<ssize_t>(smieci.size()));
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }

  // What the running program shows against what the user has seen; each fault as a sentence.
  std::vector<std::string> sprawdz(bool naprawa_dozwolona) {
    std::vector<std::string> usterki;
    // Uploads: the ones answered 200 are listed (the start registers files whose row the cut
    // took), and every listed file is whole, one the user sent.
    Json lista;
    kalmero_test::eventually(
        [&] {
          lista = json("/api/pliki?limit=500");
          std::set<std::string> ids;
          for (const auto& r : lista.value("pliki", Json::array())) ids.insert(r.value("file_id", ""));
          for (const auto& [id, _] : wgrane_)
            if (!ids.count(id)) return false;
          return true;
        },
        10s);
    std::set<std::string> na_liscie;
    for (const auto& r : lista.value("pliki", Json::array())) {
      const std::string id = r.value("file_id", ""), nazwa = r.value("filename", "");
      na_liscie.insert(id);
      const auto wyslany = wyslane_.find(nazwa);
      const std::string tresc = kalmero_test::read_file(r.value("path", ""));
      if (wyslany == wyslane_.end() || tresc != wyslany->second)
        usterki.push_back("na liście wgranych plik " + nazwa + " (" + std::to_string(tresc.size()) +
                          " B), którego nikt nie wysłał w tej postaci");
    }
    for (const auto& [id, nazwa] : wgrane_)
      if (!na_liscie.count(id)) usterki.push_back("wgrany z odpowiedzią 200 plik " + nazwa + " zniknął z listy");

    // Results: the ones answered 200 are listed, and every listed one is whole.
    std::set<std::string> wyniki;
    for (const auto& w : json("/api/wyniki").value("wyniki", Json::array())) {
      const std::string nazwa = w.value("nazwa", "");
      wyniki.insert(nazwa);
      const std::string tresc = kalmero_test::read_file(profile_.data() / "output" / nazwa);
      if (tresc.find("\nPlików: ") == std::string::npos || !tresc.ends_with(" B\n"))
        usterki.push_back("na liście wyników niecały wynik " + nazwa + " (" + std::to_string(tresc.size()) + " B)");
    }
    for (const auto& w : wyniki_)
      if (!wyniki.count(w)) usterki.push_back("wynik z odpowiedzią 200 " + w + " zniknął z listy");

    // Backups: every listed archive is healthy; one with data whenever one was listed before.
    bool z_danymi = false;
    for (const auto& k : json("/api/kopie").value("kopie", Json::array())) {
      const std::string nazwa = k.value("nazwa", "");
      const Archiwum a = zbadaj(profile_.data() / "backups" / nazwa, db_);
      if (!a.blad.empty()) usterki.push_back("na liście kopii uszkodzona kopia " + nazwa + ": " + a.blad);
      z_danymi = z_danymi || (a.blad.empty() && a.z_danymi);
    }
    if (kopia_z_danymi_ && !z_danymi) usterki.push_back("nie ma już żadnej zdrowej kopii z danymi");
    kopia_z_danymi_ = z_danymi;

    if (!naprawa_dozwolona && json("/api/naprawa-bazy") != Json::object())
      usterki.push_back("baza wymagała naprawy: " + json("/api/naprawa-bazy").dump());
    // Each fault once: a file lost stays lost at every later check.
    std::erase_if(usterki, [&](const std::string& u) { return !zgloszone_.insert(u).second; });
    return usterki;
  }

 private:
  kalmero_test::IsolatedProfile profile_;
  Zasilanie zasilanie_;
  std::string db_;
  int port_;
  std::unique_ptr<Child> program_;
  std::map<std::string, std::string> wyslane_;  // file name -> content, every upload sent
  std::map<std::string, std::string> wgrane_;   // file_id -> file name, answered 200
  std::set<std::string> wyniki_;                // result names answered 200
  bool kopia_z_danymi_ = false;
  std::set<std::string> zgloszone_;  // faults found so far
};

struct Operacja {
  const char* nazwa;
  // The operation cut; for the repair the start of the program on a damaged database.
  std::function<void(Przebieg&)> wykonaj;
  bool naprawa = false;
};

void PrintTo(const Operacja& op, std::ostream* os) { *os << op.nazwa; }

class Ciecia : public ::testing::TestWithParam<Operacja> {};

TEST_P(Ciecia, NothingConfirmedIsLostAndNothingUnseenAppears) {
  const Operacja& op = GetParam();
  Przebieg p;
  if (!p.zasilanie().dostepne()) GTEST_SKIP() << p.zasilanie().powod();

  // A database with data, a healthy backup of it in the list, a result.
  ASSERT_TRUE(p.uruchom()) << p.log_programu();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.wgraj()) << p.log_programu();
  ASSERT_TRUE(p.zestaw()) << p.log_programu();
  ASSERT_TRUE(p.zrob_kopie()) << p.log_programu();
  std::vector<std::string> usterki = p.sprawdz(false);
  ASSERT_EQ(usterki, std::vector<std::string>{});

  auto przygotuj = [&] {
    if (!op.naprawa) return;
    p.odetnij();
    if (const std::string qc = quick_check(p.baza()); qc != "ok") usterki.push_back("quick_check przed naprawą: " + qc);
    p.uszkodz_baze();
  };
  // How many changes of the file system the operation makes, in runs without a cut (the
  // fewest of three: the program's background work may add some).
  long zmiany = std::numeric_limits<long>::max();
  for (int i = 0; i < 3; ++i) {
    przygotuj();
    const long przed = p.zasilanie().stan().zmiany;
    op.wykonaj(p);
    zmiany = std::min(zmiany, p.zasilanie().stan().zmiany - przed);
  }
  ASSERT_GT(zmiany, 0);

  // Every N-th change; when more points are asked for than there are changes, each change once
  // and then changes drawn at random (the program's background work moves them a little).
  // Each point is cut twice: the disk keeps only what was synced, then also every name as it
  // was at the cut (a journal that wrote the names while the data waited).
  const int punkty = (ciecia_na_operacje() + 1) / 2;
  std::mt19937 los(20261215);
  std::map<std::string, int> gdzie;  // the kind of change each cut fell on
  int usterki_nazw = 0;
  for (int i = 0; i < 2 * punkty; ++i) {
    const int j = i / 2;
    const bool nazwy = i % 2 == 1;
    const long k = punkty <= zmiany ? j * zmiany / punkty
                   : j < zmiany     ? j
                                    : std::uniform_int_distribution<long>(0, zmiany)(los);
    przygotuj();
    p.zasilanie().uzbroj(k, nazwy);
    op.wykonaj(p);
    const auto stan = p.zasilanie().stan();
    ++gdzie[stan.odciete ? stan.opis.substr(0, stan.opis.find(' ')) : "po końcu"];
    p.odetnij();
    const std::string opis = "cięcie po " + std::to_string(k) + " zmianach" + (nazwy ? " z nazwami" : "") + " (" +
                             stan.opis + "): ";
    const std::size_t przed = usterki.size();
    if (!op.naprawa) {
      if (const std::string qc = quick_check(p.baza()); qc != "ok") usterki.push_back(opis + "quick_check: " + qc);
    }
    const bool wstal = p.uruchom();
    if (!wstal) usterki.push_back(opis + "program nie wstaje: " + p.log_programu());
    for (const auto& u : wstal ? p.sprawdz(op.naprawa) : std::vector<std::string>{}) usterki.push_back(opis + u);
    if (nazwy) usterki_nazw += static_cast<int>(usterki.size() - przed);
    if (!wstal) break;
  }
  przygotuj();

  std::cout << op.nazwa << ": " << zmiany << " zmian systemu plików w operacji, " << 2 * punkty << " cięć; cięte na:";
  for (const auto& [rodzaj, n] : gdzie) std::cout << " " << rodzaj << "×" << n;
  std::cout << "; usterek: " << usterki.size() << " (z nazwami: " << usterki_nazw << ")" << std::endl;
  EXPECT_EQ(usterki, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Operacje, Ciecia,
    ::testing::Values(Operacja{"kopia", [](Przebieg& p) { p.zrob_kopie(); }},
                      Operacja{"wgrywanie", [](Przebieg& p) { p.wgraj(); }},
                      Operacja{"wynik", [](Przebieg& p) { p.zestaw(); }},
                      Operacja{"naprawa", [](Przebieg& p) { p.uruchom(true); }, true}),
    [](const auto& info) { return std::string(info.param.nazwa); });

}  // namespace
