// Multipart uploads of 1 GiB and 4 GiB with curl, side by side: the program (its upload route,
// streamed to disk) against a bare cpp-httplib server that streams the same upload to the same
// disk. Reports MB/s and how far each server's peak resident memory rose over its idle size.
// Rounds alternate between the two servers. Usage: wgrywanie_bench [rounds] (default 2).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "kalmero_core/web.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kalmero_test::Child;

long kb(pid_t pid, const std::string& pole) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string linia; std::getline(in, linia);)
    if (linia.rfind(pole + ":", 0) == 0) return std::stol(linia.substr(pole.size() + 1));
  return -1;
}

// Resets the process's peak resident size to its current one.
void zeruj_szczyt(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

bool odpowiada(int port) {
  auto r = kalmero_core::web::_lokalnie("GET", "127.0.0.1", port, "/api/health", 1.0);
  return r && r->status == 200;
}

// curl's upload speed in bytes per second, or 0 when it failed.
double curl(const fs::path& plik, int port) {
  const std::string polecenie = "curl -s -f -o /dev/null -w '%{speed_upload}' -F 'plik=@" + plik.string() +
                                ";type=application/octet-stream' http://127.0.0.1:" + std::to_string(port) +
                                "/api/pliki";
  std::FILE* p = ::popen(polecenie.c_str(), "r");
  if (!p) return 0;
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = ::pclose(p);
  return status == 0 && n > 0 ? std::atof(buf) : 0;
}

void oproznij(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove(e.path(), ec);
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
#ifndef SERWER_ODNIESIENIA
  std::cerr << "built without cpp-httplib: no reference server\n";
  return 1;
#else
  const int rundy = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  kalmero_test::IsolatedProfile profil;
  const fs::path dane = profil.root() / "dane";
  const fs::path odniesienie = profil.root() / "odniesienie";
  fs::create_directories(odniesienie);

  // Sparse input files: reading them costs no disk, so the disk serves only the writes.
  std::map<std::string, fs::path> pliki;
  for (auto [nazwa, rozmiar] : {std::pair{"1 GiB", std::uint64_t{1} << 30}, std::pair{"4 GiB", std::uint64_t{4} << 30}}) {
    const fs::path p = profil.root() / (std::string("wejscie-") + nazwa[0]);
    std::ofstream(p).close();
    fs::resize_file(p, rozmiar);
    pliki[nazwa] = p;
  }

  const int port_programu = kalmero_test::free_port();
  Child program(kalmero_test::tampilon_argv(), {{"TAMPILON_PORT", std::to_string(port_programu)},
                                                {"TAMPILON_DATA", dane.string()},
                                                {"TAMPILON_NO_WINDOW", "1"},
                                                {"BROWSER", "true"},
                                                {"DISPLAY", std::nullopt}});
  const int port_odniesienia = kalmero_test::free_port();
  Child wzor({SERWER_ODNIESIENIA, std::to_string(port_odniesienia), odniesienie.string()});
  if (!kalmero_test::eventually([&] { return odpowiada(port_programu) && odpowiada(port_odniesienia); },
                                std::chrono::seconds(30))) {
    std::cerr << "the servers did not answer\n";
    return 1;
  }

  struct Wynik {
    std::vector<double> mbs;
    long szczyt_kb = 0;  // the largest rise of peak RSS over the idle size
    long spoczynek_kb = 0;
  };
  std::map<std::pair<std::string, std::string>, Wynik> wyniki;
  for (const auto& [nazwa, plik] : pliki) {
    for (int r = 0; r < rundy; ++r) {
      for (const std::string ktory : {"program", "cpp-httplib"}) {
        const pid_t pid = ktory == "program" ? program.pid() : wzor.pid();
        const int port = ktory == "program" ? port_programu : port_odniesienia;
        const fs::path cel = ktory == "program" ? dane / "uploads" : odniesienie;
        auto& w = wyniki[{nazwa, ktory}];
        const long spoczynek = kb(pid, "VmRSS");
        zeruj_szczyt(pid);
        const double predkosc = curl(plik, port);
        const long szczyt = kb(pid, "VmHWM");
        if (predkosc <= 0) std::cerr << ktory << ": upload of " << nazwa << " failed\n";
        w.mbs.push_back(predkosc / 1e6);
        w.szczyt_kb = std::max(w.szczyt_kb, szczyt - spoczynek);
        w.spoczynek_kb = spoczynek;
        oproznij(cel);
      }
    }
  }
  program.signal(SIGTERM);
  wzor.signal(SIGTERM);

  std::printf("%-6s %-12s %10s %16s %12s\n", "size", "server", "MB/s", "peak RSS rise", "idle RSS");
  for (const auto& [klucz, w] : wyniki)
    std::printf("%-6s %-12s %10.1f %12.1f MiB %8.1f MiB\n", klucz.first.c_str(), klucz.second.c_str(),
                mediana(w.mbs), w.szczyt_kb / 1024.0, w.spoczynek_kb / 1024.0);
  for (const auto& [nazwa, plik] : pliki) {
    const double a = mediana(wyniki[{nazwa, "program"}].mbs), b = mediana(wyniki[{nazwa, "cpp-httplib"}].mbs);
    std::printf("%s: the program at %.0f%% of the reference server's throughput\n", nazwa.c_str(), b > 0 ? 100 * a / b : 0);
  }
  return 0;
#endif
}
