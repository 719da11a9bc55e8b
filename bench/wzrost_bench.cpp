// How the program's cost grows with the uploads a shop accumulates (0, 1,000, 10,000 and
// 100,000, made here: rows by one SQL insert, their files empty): one page of GET /api/pliki
// at one client; the launch until GET /api/health answers with that many registered uploads;
// the same with that many files the registry does not know (a restore from an older backup),
// and until the list shows them all. Medians of the repetitions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/store/koniec.hpp"
#include "kalmero_core/web.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
using Clock = std::chrono::steady_clock;

// A data folder with `n` uploads: their files, and their rows when `zarejestrowane`.
struct Sklep {
  kalmero_test::IsolatedProfile profile;
  int n;
  Sklep(int n_, bool zarejestrowane) : n(n_) {
    ::setenv("TAMPILON_DATA", profile.data().c_str(), 1);
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", profile.root());
    store::init();
    for (int i = 1; i <= n; ++i) {
      char nazwa[64];
      std::snprintf(nazwa, sizeof nazwa, "%016x_plik-%d.pdf", i, i);
      std::ofstream(store::upload_dir() / nazwa);
    }
    if (zarejestrowane) zarejestruj();
    store::zamknij_baze();
    na_dysku();
  }
  // What was written reaches the disk before a start is timed: its writeback would hold up
  // the start's own writes.
  static void na_dysku() {
#ifndef _WIN32
    ::sync();
#endif
  }
  void zarejestruj() const {
    store::conn([&](kalmero_core::store::Connection& c) {
      c.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "INSERT INTO uploads (file_id, filename, path, kind, size, created_at) "
          "SELECT printf('%016x', i), 'plik-' || i || '.pdf', ? || printf('/%016x_plik-', i) || i || '.pdf', "
          "'plik', 0, strftime('%Y-%m-%dT%H:%M:%S', 1700000000 + i, 'unixepoch') FROM n",
          n, store::upload_dir().string());
    });
  }
  // The registry forgets every upload again (their files stay), and the database shrinks to
  // what a registry without them takes, as in a backup made before they came.
  void zapomnij() const {
    store::init();  // as the program holds it: its end then leaves a log with no frame to read back
    store::conn([](kalmero_core::store::Connection& c) { c.exec("DELETE FROM uploads"); });
    if (sqlite3_exec(store::_otworz().handle(), "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("VACUUM failed");
    store::zamknij_baze();
    na_dysku();
  }
};

Sklep& sklep(int n, bool zarejestrowane) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Sklep>> sklepy;
  auto& s = sklepy[{n, zarejestrowane}];
  if (!s) {
    sklepy.clear();  // one folder at a time
    sklepy[{n, zarejestrowane}] = std::make_unique<Sklep>(n, zarejestrowane);
  }
  return *sklepy[{n, zarejestrowane}];
}

std::optional<kalmero_core::web::ClientReply> pobierz(int port, const std::string& cel) {
  return kalmero_core::web::_lokalnie("GET", "127.0.0.1", port, cel, 2.0);
}

bool odpowiada(int port) {
  auto r = pobierz(port, "/api/health");
  return r && r->status == 200;
}

kalmero_test::Child uruchom(int port) {
  return kalmero_test::Child(kalmero_test::tampilon_argv(), {{"TAMPILON_PORT", std::to_string(port)},
                                                             {"TAMPILON_NO_WINDOW", "1"},
                                                             {"BROWSER", "true"},
                                                             {"DISPLAY", std::nullopt}});
}

double sekundy(Clock::time_point od) { return std::chrono::duration<double>(Clock::now() - od).count(); }

std::int64_t razem(int port) {
  auto r = pobierz(port, "/api/pliki?limit=1");
  if (!r || r->status != 200) return -1;
  return kalmero_core::parse_json(r->body).value_or(kalmero_core::Json::object()).value("razem", -1);
}

// One page of 50, newest first, with the total: one client, one request at a time, once the
// start's work is over.
void BM_ListaPlikow(benchmark::State& state) {
  const Sklep& s = sklep(static_cast<int>(state.range(0)), true);
  const int port = kalmero_test::free_port();
  auto program = uruchom(port);
  while (!odpowiada(port)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Past the start's background pass over the uploads folder (BM_StartNieznane times it): the
  // list's own cost, as the shop meets it for the rest of the day.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (auto _ : state) {
    const auto od = Clock::now();
    auto r = pobierz(port, "/api/pliki?limit=50");
    state.SetIterationTime(sekundy(od));
    if (!r || r->status != 200) state.SkipWithError("GET /api/pliki failed");
  }
  (void)s;
  program.signal(SIGKILL);
  program.wait();
}
BENCHMARK(BM_ListaPlikow)
    ->Arg(1'000)->Arg(10'000)->Arg(100'000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(5)->ReportAggregatesOnly(true);

// From exec until health answers, all uploads registered.
void BM_StartZarejestrowane(benchmark::State& state) {
  sklep(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    const int port = kalmero_test::free_port();
    const auto od = Clock::now();
    auto program = uruchom(port);
    while (!odpowiada(port)) std::this_thread::sleep_for(std::chrono::microseconds(500));
    state.SetIterationTime(sekundy(od));
    program.signal(SIGKILL);
    program.wait();
  }
}
BENCHMARK(BM_StartZarejestrowane)
    ->Arg(0)->Arg(10'000)->Arg(100'000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

// From exec until health answers with every file unknown to the registry; the counter
// "wszystkie_s" is the time until the list's total counts them all.
void BM_StartNieznane(benchmark::State& state) {
  const Sklep& s = sklep(static_cast<int>(state.range(0)), false);
  double wszystkie = 0;
  for (auto _ : state) {
    s.zapomnij();
    const int port = kalmero_test::free_port();
    const auto od = Clock::now();
    auto program = uruchom(port);
    while (!odpowiada(port)) std::this_thread::sleep_for(std::chrono::microseconds(500));
    state.SetIterationTime(sekundy(od));
    const auto limit = Clock::now() + std::chrono::seconds(120);
    while (razem(port) != s.n && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    wszystkie += sekundy(od);
    if (razem(port) != s.n) state.SkipWithError("not every file was registered within 120 s");
    program.signal(SIGKILL);
    program.wait();
  }
  state.counters["wszystkie_s"] = benchmark::Counter(wszystkie, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartNieznane)
    ->Arg(10'000)->Arg(100'000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
