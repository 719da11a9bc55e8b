// safe_name per call, on names of the kinds users give.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kalmero_core/store.hpp"

namespace {

// Times safe_name on one fixed sample per run, picked by the benchmark argument as an index into a
// list built once, before timing starts.
const std::vector<std::string>& nazwy() {
  static const std::vector<std::string> n = {
      "report (final).PDF",
      "Zamówienie: 12/2024 – klient „ABC”.pdf",
      "請求書 第3版 — ドラフト.pdf",
      std::string(300, 'x') + ".pdf",
  };
  return n;
}

void BM_safe_name(benchmark::State& state) {
  const std::string& s = nazwy()[static_cast<size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(kalmero_core::store::safe_name(s));
  // Bytes, not characters: index 3 gives 300 + 4 = 304 B.
  state.SetLabel(std::to_string(s.size()) + " B");
}
// Both ends count, so 0 to 3 must match the four samples.
BENCHMARK(BM_safe_name)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
