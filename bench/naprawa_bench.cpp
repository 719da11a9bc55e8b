// The start-up check of a healthy 100 MB database and a repair from a backup of that size,
// next to a plain "PRAGMA quick_check" and to unzipping the archive alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "kalmero_core/tekst.hpp"
#include "kalmero_core/naprawa_bazy.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"
#include "kalmero_core/store/koniec.hpp"
#include "narzedzia/tampilon/app/kopie.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = kalmero_core::store;
namespace naprawa = kalmero_core::naprawa_bazy;

// One data folder for the whole run: a healthy database of about 100 MB and one backup of it.
struct Dane {
  fs::path folder;
  fs::path kopia;
  Dane() {
    std::random_device rd;
    folder = fs::temp_directory_path() / ("kalmero-bench-naprawa-" + std::to_string(rd()));
    setenv("TAMPILON_DATA", folder.string().c_str(), 1);
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", folder);
    store::init();
    store::conn([](store::Connection& c) {
      c.exec("CREATE TABLE zlecenia (id INTEGER PRIMARY KEY, opis TEXT)");
      // Hex text of random bytes: compresses about as well as real records do.
      for (int i = 0; i < 100'000; ++i) c.exec("INSERT INTO zlecenia (opis) VALUES (hex(randomblob(500)))");
    });
    store::set_setting("firma", "Drukarnia");
    kopia = tampilon::zrob_kopie_zapasowa();
    // The benchmarks below damage and replace the database file, as a crash would between two
    // runs of the program: no connection of this process stays open on it.
    store::zamknij_baze();
  }
  ~Dane() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Dane& dane() {
  static Dane d;
  return d;
}

void etykieta(benchmark::State& state) {
  std::error_code ec;
  state.SetLabel("db " + std::to_string(fs::file_size(store::db_path(), ec) >> 20) + " MiB, zip " +
                 std::to_string(fs::file_size(dane().kopia, ec) >> 20) + " MiB");
}

void BM_sprawdzenie_zdrowej(benchmark::State& state) {
  dane();
  for (auto _ : state) {
    if (naprawa::sprawdz_i_napraw(store::db_path(), store::backup_dir())) state.SkipWithError("judged damaged");
  }
  etykieta(state);
}

void BM_samo_quick_check(benchmark::State& state) {
  dane();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(kalmero_core::tekst::utf8(store::db_path()).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "PRAGMA quick_check", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  etykieta(state);
}

void BM_naprawa_z_kopii(benchmark::State& state) {
  dane();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path zdrowa = store::db_path().string() + ".zdrowa";
    fs::rename(store::db_path(), zdrowa);
    std::ofstream(store::db_path()) << "zepsuta";
    state.ResumeTiming();

    auto info = naprawa::sprawdz_i_napraw(store::db_path(), store::backup_dir());

    state.PauseTiming();
    if (!info || info->przywrocono.empty()) state.SkipWithError("nothing restored");
    if (info) fs::remove(info->uszkodzona);
    naprawa::przeczytane(store::db_path());
    fs::rename(zdrowa, store::db_path());
    state.ResumeTiming();
  }
  etykieta(state);
}

void BM_samo_rozpakowanie(benchmark::State& state) {
  dane();
  const fs::path cel = dane().folder / "rozpakowana.sqlite";
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int err = 0;
    zip_t* za = zip_open(kalmero_core::tekst::utf8(dane().kopia).c_str(), ZIP_RDONLY, &err);
    zip_file_t* f = zip_fopen_index(za, 0, 0);
    std::ofstream out(cel, std::ios::binary | std::ios::trunc);
    for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;) out.write(buf.data(), n);
    out.close();
    zip_fclose(f);
    zip_discard(za);
  }
  fs::remove(cel);
  etykieta(state);
}

void BM_kopia_zapasowa(benchmark::State& state) {
  dane();
  for (auto _ : state) benchmark::DoNotOptimize(tampilon::zrob_kopie_zapasowa());
  etykieta(state);
}

BENCHMARK(BM_sprawdzenie_zdrowej)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_samo_quick_check)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_naprawa_z_kopii)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_samo_rozpakowanie)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_kopia_zapasowa)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
