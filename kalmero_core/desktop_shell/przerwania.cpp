// Requests to end the program: SIGINT, SIGTERM, SIGHUP and SIGQUIT from the first instant of
// `main`, and the
// stop route of the browser mode. The signal handler only counts and writes one byte into a
// pipe; a watcher thread turns that byte into what the signal handler may not do itself: it
// wakes the waiting threads and runs the installed reactions (closing the window). On Windows
// the console control handler (Ctrl+C, closing, log-off, shut-down) runs on a thread of its
// own and does that work directly.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <thread>

#include "kalmero_core/desktop_shell.hpp"

namespace kalmero_core::desktop_shell {

namespace {

// Shared with the signal handler: it must be lock-free to be touched there at all.
std::atomic<int> g_prosby{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_pipe_w{-1};
static_assert(std::atomic<int>::is_always_lock_free);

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

#ifdef _WIN32
BOOL WINAPI _przy_zdarzeniu_konsoli(DWORD) {
  g_prosby.fetch_add(1);
  _powiadom();
  return TRUE;
}
#else
extern "C" void _przy_sygnale(int) {
  const int blad = errno;
  g_prosby.fetch_add(1);
  const int fd = g_pipe_w.load();
  if (fd >= 0) {
    const char bajt = 1;
    ssize_t n = ::write(fd, &bajt, 1);
    (void)n;
  }
  errno = blad;
}
#endif

}  // namespace

void przechwyc_przerwania() {
  static std::once_flag raz;
  std::call_once(raz, [] {
#ifdef _WIN32
    SetConsoleCtrlHandler(_przy_zdarzeniu_konsoli, TRUE);
#else
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      // Above the standard streams: with one of them closed, the pipe would take its number and
      // the launcher would take it for the console.
      for (int& fd : fds) {
        if (fd > STDERR_FILENO) continue;
        const int wyzej = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = wyzej;
      }
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
      g_pipe_w = fds[1];
      std::thread([r = fds[0]] {
        char buf[16];
        for (;;) {
          const ssize_t n = ::read(r, buf, sizeof buf);
          if (n > 0) _powiadom();
          else if (n < 0 && errno != EINTR) return;
        }
      }).detach();
    }
    struct sigaction sa{};
    sa.sa_handler = _przy_sygnale;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // The terminal closed (SIGHUP) and Ctrl+\\ (SIGQUIT) end the program like SIGTERM.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
#endif
  });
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
