// Whole-process timings of a launch: until the health route answers, and a second launch
// that finds its running instance. In process: the port choice when the base port is free.
#include <benchmark/benchmark.h>

#include <csignal>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/detail.hpp"
#include "support/support.hpp"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

Env bench_env(int port) {
  return {{"TAMPILON_PORT", std::to_string(port)}, {"TAMPILON_NO_WINDOW", "1"}, {"BROWSER", "true"},
          {"DISPLAY", std::nullopt}};
}

bool answers(int port) {
  auto r = kalmero_core::web::_lokalnie("GET", "127.0.0.1", port, "/api/health", 1.0);
  return r && r->status == 200;
}

void wait_for(int port) {
  while (!answers(port)) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// (a) From exec until GET /api/health answers.
void BM_LaunchUntilHealthAnswers(benchmark::State& state) {
  kalmero_test::IsolatedProfile profile;
  for (auto _ : state) {
    const int port = kalmero_test::free_port();
    auto start = std::chrono::steady_clock::now();
    kalmero_test::Child c(kalmero_test::tampilon_argv(), bench_env(port));
    wait_for(port);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    c.signal(SIGKILL);
    c.wait();
  }
}
BENCHMARK(BM_LaunchUntilHealthAnswers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// (b) A second launch that finds its instance and ends.
void BM_SecondLaunchFindsInstance(benchmark::State& state) {
  kalmero_test::IsolatedProfile profile;
  const int port = kalmero_test::free_port();
  kalmero_test::Child first(kalmero_test::tampilon_argv(), bench_env(port));
  wait_for(port);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    kalmero_test::Child second(kalmero_test::tampilon_argv(), bench_env(port));
    auto status = second.wait(std::chrono::seconds(10));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (status != 0) state.SkipWithError("the second launch did not end with 0");
  }
  first.signal(SIGTERM);
  first.wait();
}
BENCHMARK(BM_SecondLaunchFindsInstance)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The port choice of a launch whose base port is free: bind tests only, no probe time-out.
void BM_PortChoiceBasePortFree(benchmark::State& state) {
  kalmero_test::IsolatedProfile profile;
  namespace ds = kalmero_core::desktop_shell;
  ds::ustawienia()._PRODUCT = &kalmero_core::product::TAMPILON;
  ds::ustawienia().HOST = "127.0.0.1";
  for (auto _ : state) {
    ds::ustawienia().PORT = kalmero_test::free_port();
    benchmark::DoNotOptimize(ds::_ustal_port(false));
  }
}
BENCHMARK(BM_PortChoiceBasePortFree)->Unit(benchmark::kMicrosecond);

// The start lock of a launch nobody else starts with: taken and given back.
void BM_StartLockUncontended(benchmark::State& state) {
  kalmero_test::IsolatedProfile profile;
  namespace ds = kalmero_core::desktop_shell;
  ds::ustawienia()._PRODUCT = &kalmero_core::product::TAMPILON;
  for (auto _ : state) {
    ds::detail::BlokadaStartu blokada;
    benchmark::DoNotOptimize(blokada.zajmij());
  }
}
BENCHMARK(BM_StartLockUncontended)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
