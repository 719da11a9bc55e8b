// cleanup_uploads over 100,000 registered uploads with real files: none to remove, some to
// remove, and all to remove (each removal commits by itself).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/product.hpp"
#include "kalmero_core/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kalmero_core::platform;
namespace store = kalmero_core::store;

constexpr int WIERSZE = 100'000;

struct Dane {
  fs::path root;
  Dane() {
    char wzor[] = "/tmp/kalmero-bench-XXXXXX";
    root = ::mkdtemp(wzor);
    ::setenv("TAMPILON_DATA", (root / "data").c_str(), 1);
    kalmero_core::product::configure(kalmero_core::product::TAMPILON, "1.1.0", root);
    store::init();
  }
  ~Dane() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Dane& dane() {
  static Dane d;
  return d;
}

// `usuwane` rows point at missing files, the others at fresh files of their own.
void zarejestruj(int usuwane) {
  store::conn([](store::Connection& c) { c.exec("DELETE FROM uploads"); });
  store::conn([&](store::Connection& c) {
    for (int i = 0; i < WIERSZE; ++i) {
      const fs::path p = store::upload_dir() / ("u" + std::to_string(i));
      if (i >= usuwane && !fs::exists(p)) std::ofstream(p).put('x');
      c.exec("INSERT INTO uploads (file_id, filename, path, created_at) VALUES (?, 'x', ?, ?)",
             "u" + std::to_string(i), (i < usuwane ? store::upload_dir() / "brak" : p).string(), platform::now());
    }
  });
}

void BM_cleanup_uploads(benchmark::State& state) {
  dane();
  const int usuwane = static_cast<int>(state.range(0));
  int usunieto = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zarejestruj(usuwane);
    state.ResumeTiming();
    usunieto = store::cleanup_uploads(30);
  }
  state.counters["usunieto"] = usunieto;
}
BENCHMARK(BM_cleanup_uploads)->Arg(0)->Arg(1'000)->Arg(WIERSZE)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
