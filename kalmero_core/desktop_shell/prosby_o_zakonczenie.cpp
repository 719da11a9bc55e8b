// Requests to end the program: SIGINT, SIGTERM, SIGHUP and SIGQUIT from the first instant of
// `main`, and the
// stop route of the browser mode. The signal handler only counts and writes one byte into a
// pipe; a watcher thread turns that byte into what the signal handler may not do itself: it
// wakes the waiting threads and runs the installed reactions (closing the window). On Windows
// the console control handler (Ctrl+C, closing, log-off, shut-down) runs on a thread of its
// own and does that work directly. The system's side of both lives in platform/przerwania.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "kalmero_core/desktop_shell.hpp"
#include "kalmero_core/platform/przerwania.hpp"

namespace kalmero_core::desktop_shell {

namespace {

// Counted by the signal handler itself (platform::przechwyc_przerwania).
std::atomic<int> g_prosby{0};

// The watcher thread and a console handler may still run while the process exits: what they
// touch is never destroyed.
struct Stan {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<int, std::function<void()>> reakcje;
  int nastepna = 0;
};
Stan& _stan() {
  static Stan* const stan = new Stan;
  return *stan;
}

void _powiadom() {
  Stan& s = _stan();
  std::vector<std::function<void()>> reakcje;
  {
    std::lock_guard lock(s.mutex);
    for (const auto& [id, fn] : s.reakcje) reakcje.push_back(fn);
  }
  s.cv.notify_all();
  for (const auto& fn : reakcje) {
    try {
      fn();
    } catch (...) {
    }
  }
}

}  // namespace

void przechwyc_przerwania() {
  static std::once_flag raz;
  std::call_once(raz, [] { platform::przechwyc_przerwania(g_prosby, _powiadom); });
}

void popros_o_zakonczenie() {
  g_prosby.fetch_add(1);
  _powiadom();
}

int prosby_o_zakonczenie() { return g_prosby.load(); }

bool czekaj_na_zakonczenie(std::chrono::milliseconds czas, int ile) {
  Stan& s = _stan();
  std::unique_lock lock(s.mutex);
  return s.cv.wait_for(lock, czas, [ile] { return g_prosby.load() >= ile; });
}

int przy_zakonczeniu(std::function<void()> reakcja) {
  Stan& s = _stan();
  std::lock_guard lock(s.mutex);
  s.reakcje[++s.nastepna] = std::move(reakcja);
  return s.nastepna;
}

void bez_reakcji(int id) {
  Stan& s = _stan();
  std::lock_guard lock(s.mutex);
  s.reakcje.erase(id);
}

}  // namespace kalmero_core::desktop_shell
