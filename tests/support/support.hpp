// Test helpers: temporary folders, environment changes undone at scope end, free ports, and
// child processes of the real program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kalmero_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temp folder, removed with its content at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets (or with nullopt unsets) environment variables; restores the old values at scope end.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~EnvGuard();
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points HOME, XDG_DATA_HOME and TAMPILON_DATA into `root` and clears the other TAMPILON_*
// variables, so that a test never touches the real profile.
class IsolatedProfile {
 public:
  IsolatedProfile();
  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return dir_ / "home"; }
  fs::path xdg() const { return dir_ / "xdg"; }
  fs::path support() const { return xdg() / "Tampilon"; }
  fs::path data() const { return support() / "data"; }
  fs::path log() const { return support() / "Tampilon.log"; }
  EnvGuard env;

 private:
  TempDir dir_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);

// A child process with its own environment changes; stdout and stderr go to files (POSIX).
class Child {
 public:
  // `env` adds to (or with nullopt removes from) the test's own environment.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {},
        const fs::path& cwd = {});
  ~Child();  // kills the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit; the exit status, or absent on time-out (the process keeps running).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();
  void signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir files_;
};

// Runs the program `tampilon` with `env` (HOME/XDG/DATA of `profile` are inherited).
std::vector<std::string> tampilon_argv();

// Polls `pred` every 20 ms until it is true or `timeout` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// GET/POST through the proxy-free client; absent when nothing answered.
struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};
std::optional<Reply> http(const std::string& method, int port, const std::string& target,
                          const std::string& body = "", const std::map<std::string, std::string>& headers = {},
                          const std::string& host = "127.0.0.1");

// A stand-in system browser: xdg-open hands addresses to $BROWSER, which here only writes
// them down. `env()` gives the variable for a child; `opened()` the addresses so far.
class BrowserRecorder {
 public:
  BrowserRecorder();
  std::pair<std::string, std::optional<std::string>> env() const { return {"BROWSER", script_.string()}; }
  std::vector<std::string> opened() const;

 private:
  TempDir dir_;
  fs::path script_;
};

// Sends `request` exactly as given to host:port (from the local address `source`, when one is
// given) and reads the answer up to the end of the connection; absent when none was made.
std::optional<std::string> raw_exchange(int port, const std::string& request, const std::string& host = "127.0.0.1",
                                        const std::string& source = "");

// A plain HTTP/1.0 request sent from the local address `source` (e.g. "127.0.0.2") to
// 127.0.0.1:port; absent when the connection failed.
std::optional<Reply> http_from(const std::string& source, int port, const std::string& method,
                               const std::string& target, const std::string& dest = "127.0.0.1");

#ifndef _WIN32
// A small disk: runs `praca` in a child process with a mount namespace of its own, in which a
// tmpfs with the mount options `opcje` (e.g. "size=1m,mode=0700") is mounted on `punkt` (made
// when missing). The child ends with what `praca` returns (70 for an exception), and nothing it
// mounts is seen outside it. The result is the child's exit status, or absent when no tmpfs can
// be mounted here (the test then skips).
std::optional<int> na_malym_dysku(const fs::path& punkt, const char* opcje, const std::function<int()>& praca);
// Fills the disk that holds `plik` to its last byte, with that file.
void zapelnij_dysk(const fs::path& plik);
// Inside `praca`: mounts that tmpfs again with other flags and options (MS_RDONLY, "size=16m").
bool przemontuj(const fs::path& punkt, unsigned long flagi, const char* opcje);
#endif

}  // namespace kalmero_test
