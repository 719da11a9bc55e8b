#include "kalmero_core/platform/przerwania.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#endif

namespace kalmero_core::platform {

namespace {

std::atomic<int>* g_prosby = nullptr;
void (*g_powiadom)() = nullptr;
static_assert(std::atomic<int>::is_always_lock_free);

#ifdef _WIN32
BOOL WINAPI _przy_zdarzeniu_konsoli(DWORD) {
  g_prosby->fetch_add(1);
  g_powiadom();
  return TRUE;
}
#else
// Shared with the signal handler: it must be lock-free to be touched there at all.
std::atomic<int> g_pipe_w{-1};

extern "C" void _przy_sygnale(int) {
  const int blad = errno;
  g_prosby->fetch_add(1);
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

void przechwyc_przerwania(std::atomic<int>& prosby, void (*powiadom)()) {
  g_prosby = &prosby;
  g_powiadom = powiadom;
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
        if (n > 0) g_powiadom();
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
}

}  // namespace kalmero_core::platform
