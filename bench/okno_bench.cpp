// The native window under Xvfb: time from launch to the page's first paint, and save_url's
// throughput for a 1 GiB download next to `curl -o` from the same server, with peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "../tests/okno_ekran.hpp"
#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/desktop_shell/api.hpp"
#include "kalmero_core/desktop_shell/okno.hpp"
#include "kalmero_core/product.hpp"

namespace ds = kalmero_core::desktop_shell;
namespace okno = kalmero_core::desktop_shell::okno;
namespace product = kalmero_core::product;
namespace web = kalmero_core::web;
namespace fs = std::filesystem;

namespace {

// Times the window's first paint, the launch of the whole program, and a 1 GiB download by
// save_url and by curl from the same in-process server. All benchmarks share one Otoczenie, built
// at the first call, which redirects the profile, starts the server, passes its port to the
// settings and then loads the toolkit. The two window timings are measured by hand, while the
// downloads use wall-clock time with checking and deleting paused.
constexpr std::uintmax_t GIB = 1ull << 30;

// Everything the window needs once per process: a display, a profile in a temp folder, the
// interface files and a 1 GiB download on a local server.
struct Otoczenie {
  // Declared first, so it exists before the constructor body loads the toolkit and is destroyed
  // after the other members.
  okno_test::Ekran ekran;
  fs::path tmp = fs::temp_directory_path() / ("kalmero-okno-bench-" + std::to_string(::getpid()));
  std::unique_ptr<okno::Toolkit> toolkit;
  std::unique_ptr<web::HttpServer> server;
  std::thread watek;

  Otoczenie() {
    // The profile variables are set before the toolkit loads and before any fork, so child
    // processes inherit them as well.
    fs::create_directories(tmp / "home");
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
    ::setenv("TAMPILON_DATA", (tmp / "data").c_str(), 1);
    {
      std::ofstream(tmp / "duzy.bin");  // sparse: the server reads zeros at full speed
    }
    // resize_file needs an existing file, hence the empty one created just above.
    fs::resize_file(tmp / "duzy.bin", GIB);
    // The first read of the holes fills the page cache (seconds): done here, so that neither
    // save_url nor curl, whichever runs first, pays it.
    {
      std::ifstream in(tmp / "duzy.bin", std::ios::binary);
      std::vector<char> buf(1 << 20);
      // The size is a multiple of the buffer: 1024 reads of 1 MiB succeed and the next one fails
      // at the end, which stops the loop.
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
      }
    }
    auto app = std::make_shared<web::App>();
    app->get("/duzy", [this](const web::Request&) { return web::Response::send_file(tmp / "duzy.bin"); });
    // Three parent_path calls drop the file name and two folders: /r/build/dev/program gives /r.
    app->mount_static("/", fs::path(TAMPILON_EXE).parent_path().parent_path().parent_path() /
                               "narzedzia/tampilon/static");
    server = std::make_unique<web::HttpServer>(app);
    // Port 0 lets the system pick a free port; the real number is read back below.
    server->bind("127.0.0.1", 0);
    // run() occupies its thread, so it gets its own, and the constructor goes on only once the
    // server reports that it is running.
    watek = std::thread([this] { server->run(); });
    while (!server->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ds::ustawienia()._PRODUCT = &product::TAMPILON;
    ds::ustawienia()._VERSION = "1.1.0";
    ds::ustawienia().APP_NAME = "Tampilon";
    ds::ustawienia().PORT = server->port();
    toolkit = okno::zaladuj_toolkit();
  }
  // The thread must be joined before its member is destroyed, or the process terminates. The
  // folder goes last, when the server no longer reads from it.
  ~Otoczenie() {
    server->stop();
    watek.join();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
};

Otoczenie& otoczenie() {
  static Otoczenie o;
  return o;
}

// Wall-clock milliseconds since the Unix epoch, because the page's performance.timeOrigin counts
// from the same point; a steady clock could not be compared with it.
double teraz_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Peak resident memory of this process in KiB, or 0 when the line is absent.
long szczyt_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
// Writing 5 makes Linux reset the peak to the current resident size, so each iteration can measure
// its own growth.
void wyzeruj_szczyt() { std::ofstream("/proc/self/clear_refs") << "5"; }

// From the window's creation to the first contentful paint of the interface in it.
void BM_OknoDoPierwszegoMalowania(benchmark::State& state) {
  auto& o = otoczenie();
  if (!o.toolkit) return state.SkipWithError("no display");
  for (auto _ : state) {
    const double start = teraz_ms();
    okno::WindowOptions opt;
    opt.title = "Tampilon";
    opt.url = ds::url() + "/";
    opt.js_api = std::make_shared<ds::Api>();
    auto w = o.toolkit->create_window(opt);
    double fcp = 0;
    // start() below holds this thread while the window lives, so a second thread polls the page
    // and closes the window, also when no paint was seen. A script call that throws counts as "not
    // yet" and is retried, up to 3000 times.
    std::thread driver([&] {
      for (int i = 0; i < 3000 && fcp <= 0; ++i) {
        try {
          auto v = w->run_js(
              "const p = performance.getEntriesByName('first-contentful-paint')[0];"
              "return p ? performance.timeOrigin + p.startTime : 0;",
              5);
          if (v.is_number() && v.get<double>() > 0) fcp = v.get<double>();
        } catch (...) {
        }
        if (fcp <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      w->close();
    });
    o.toolkit->start({}, true, {});
    // fcp is a plain double; joining first makes the driver's last write visible here.
    driver.join();
    if (fcp <= 0) return state.SkipWithError("no paint");
    // Milliseconds to the seconds the library expects: a paint 250 ms after start is reported as
    // 0.25.
    state.SetIterationTime((fcp - start) / 1000.0);
  }
}
BENCHMARK(BM_OknoDoPierwszegoMalowania)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole program: from its launch until its window is on the screen.
void BM_ProgramDoOkna(benchmark::State& state) {
  auto& o = otoczenie();
  for (auto _ : state) {
    // A port apart from the one this process serves on: 40000 here gives 41000 for the program.
    const int port = ds::ustawienia().PORT + 1000;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TAMPILON_PORT", std::to_string(port).c_str(), 1);
      ::setenv("TAMPILON_DATA", (o.tmp / "dane-programu").c_str(), 1);
      ::execl(TAMPILON_EXE, TAMPILON_EXE, nullptr);
      ::_exit(127);
    }
    // Windows are found by title, so the loop at the end waits until the old one is gone;
    // otherwise the next iteration could find it and stop the clock too early.
    const bool jest = !okno_test::czekaj_na_okna("Tampilon", 1, std::chrono::seconds(60)).empty();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    std::error_code ec;
    // Removed so that the next launch does not start with this file from the previous one.
    fs::remove(o.tmp / "xdg" / "Tampilon" / "okno-natywne.stan", ec);
    if (!jest) return state.SkipWithError("no window");
    while (!okno_test::okna("Tampilon").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
BENCHMARK(BM_ProgramDoOkna)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaveUrl1GiB(benchmark::State& state) {
  auto& o = otoczenie();
  if (!o.toolkit) return state.SkipWithError("no display");
  auto w = o.toolkit->create_window({});
  ds::Api api;
  api.window = w;
  const fs::path cel = o.tmp / "zapisany.bin";
  // Answers the save dialog with cel, so no user is needed. The lambda refers to a local variable,
  // so it is cleared before this function returns.
  okno::testing::ustaw_odpowiedz_dialogu([&](const okno::DialogOptions&) { return std::vector<std::string>{cel}; });
  long szczyt = 0;
  for (auto _ : state) {
    wyzeruj_szczyt();
    const long przed = szczyt_kib();
    api.save_url("/duzy");
    // Growth over the level just after the reset, keeping the largest iteration. The server runs
    // in this process, so its memory counts too.
    szczyt = std::max(szczyt, szczyt_kib() - przed);
    state.PauseTiming();
    if (fs::file_size(cel) != GIB) state.SkipWithError("incomplete file");
    fs::remove(cel);
    state.ResumeTiming();
  }
  okno::testing::ustaw_odpowiedz_dialogu({});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * GIB));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(szczyt) / 1024.0;
}
BENCHMARK(BM_SaveUrl1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Curl1GiB(benchmark::State& state) {
  auto& o = otoczenie();
  const fs::path cel = o.tmp / "curl.bin";
  const std::string adres = ds::url() + "/duzy";
  long szczyt = 0;
  double cpu_s = 0;  // curl's own CPU time, to set beside the CPU column of save_url
  for (auto _ : state) {
    // Curl bypasses any configured proxy. If it cannot be started, the child exits with 127 and
    // the missing file is reported below.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("curl", "curl", "-s", "--noproxy", "*", "-o", cel.c_str(), adres.c_str(), nullptr);
      ::_exit(127);
    }
    int st = 0;
    // Filled by wait4 for this one child, so the figures of separate curl runs do not mix.
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    // KiB on Linux, and curl's whole peak, whereas save_url reports only growth.
    szczyt = std::max(szczyt, ru.ru_maxrss);
    cpu_s += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    state.PauseTiming();
    // Existence is tested first because file_size throws on a missing file.
    if (!fs::exists(cel) || fs::file_size(cel) != GIB) state.SkipWithError("curl failed");
    fs::remove(cel);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * GIB));
  state.counters["peak_rss_MiB"] = static_cast<double>(szczyt) / 1024.0;
  // Average per download: 4.5 s of CPU over 3 iterations gives 1500 ms.
  state.counters["curl_cpu_ms_per_GiB"] = cpu_s * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Curl1GiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
