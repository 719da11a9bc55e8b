// A private X display for the window tests and benches: Xvfb on a free display number with
// openbox as its window manager, plus small xdotool/xprop/import helpers. Header-only, so the
// benches can use it without the test support library.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace okno_test {

// Runs a shell command and returns its standard output.
inline std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Xvfb of the given size and openbox, started in the constructor and stopped (only these two)
// in the destructor. DISPLAY points at the new display meanwhile and at the earlier one after.
class Ekran {
 public:
  explicit Ekran(int szerokosc = 1920, int wysokosc = 1080) {
    if (const char* d = std::getenv("DISPLAY")) poprzedni_ = d;
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    xvfb_ = _uruchom({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      std::to_string(szerokosc) + "x" + std::to_string(wysokosc) + "x24", "-nolisten", "tcp",
                      "-noreset"},
                     fds[0]);
    ::close(fds[1]);
    std::string numer;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') numer += c;
    ::close(fds[0]);
    if (numer.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + numer;
    ::setenv("DISPLAY", display_.c_str(), 1);
    // No session bus here: GTK keeps its settings in memory instead of asking dconf.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    wm_ = _uruchom({"openbox", "--sm-disable"}, -1);
    // The window manager is ready once it announces itself on the root window.
    for (int i = 0; i < 250; ++i) {
      if (sh("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Ekran() {
    for (pid_t p : {wm_, xvfb_}) {
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      int st = 0;
      ::waitpid(p, &st, 0);
    }
    if (poprzedni_)
      ::setenv("DISPLAY", poprzedni_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
  Ekran(const Ekran&) = delete;
  Ekran& operator=(const Ekran&) = delete;
  const std::string& display() const { return display_; }

 private:
  static pid_t _uruchom(const std::vector<std::string>& argv, int zamknij) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (zamknij >= 0) ::close(zamknij);
      FILE* n = std::freopen("/dev/null", "w", stdout);
      (void)n;
      n = std::freopen("/dev/null", "w", stderr);
      (void)n;
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    return pid;
  }
  pid_t xvfb_ = -1, wm_ = -1;
  std::string display_;
  std::optional<std::string> poprzedni_;
};

// The ids of visible windows whose title is exactly `title`.
inline std::vector<std::string> okna(const std::string& title) {
  std::vector<std::string> out;
  std::string s = sh("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
  size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Waits until `n` visible windows carry `title`; their ids, or empty on time-out.
inline std::vector<std::string> czekaj_na_okna(const std::string& title, size_t n = 1,
                                               std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto koniec = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < koniec) {
    auto w = okna(title);
    if (w.size() >= n) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// The window's _NET_WM_STATE as xprop prints it.
inline std::string stan_okna(const std::string& id) { return sh("xprop -id " + id + " _NET_WM_STATE 2>/dev/null"); }

// A rectangle on the screen.
struct Prostokat {
  int x = 0, y = 0, w = 0, h = 0;
};

// The window's client area, and with what the window manager draws around it (borders, title).
inline Prostokat geometria_okna(const std::string& id) {
  Prostokat r;
  const std::string s = sh("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
  auto wartosc = [&](const std::string& klucz) {
    auto p = s.find(klucz + "=");
    return p == std::string::npos ? 0 : std::atoi(s.c_str() + p + klucz.size() + 1);
  };
  r.x = wartosc("X");
  r.y = wartosc("Y");
  r.w = wartosc("WIDTH");
  r.h = wartosc("HEIGHT");
  return r;
}
inline Prostokat ramka_okna(const std::string& id) {
  Prostokat r = geometria_okna(id);
  int l = 0, p = 0, g = 0, d = 0;
  const std::string s = sh("xprop -id " + id + " _NET_FRAME_EXTENTS 2>/dev/null");
  auto eq = s.find('=');
  if (eq != std::string::npos) std::sscanf(s.c_str() + eq + 1, " %d, %d, %d, %d", &l, &p, &g, &d);
  return {r.x - l, r.y - g, r.w + l + p, r.h + g + d};
}

#ifdef SOURCE_ROOT
// A screenshot of the whole display, kept as a test artefact.
inline std::filesystem::path zrzut(const std::string& nazwa) {
  std::filesystem::path dir = std::filesystem::path(SOURCE_ROOT) / "test-artifacts";
  std::filesystem::create_directories(dir);
  auto p = dir / (nazwa + ".png");
  sh("import -window root '" + p.string() + "' 2>/dev/null");
  return p;
}
#endif

}  // namespace okno_test
