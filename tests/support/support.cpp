/*
 * Gives the tests folders, environment changes and child processes that are undone by their
 * destructors, plus small HTTP clients and a size-limited disk. Child writes its output into files
 * of its own TempDir, so it can be read while the process runs and no full pipe can block it. http
 * uses the program's own client, while http_from builds its request by hand and sends it with
 * raw_exchange, which can choose the local address. na_malym_dysku mounts its tmpfs in a forked
 * child, and przemontuj is called from the work running there.
 */
#include "support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kalmero_core/platform.hpp"
#include "kalmero_core/web.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace kalmero_test {

namespace platform = kalmero_core::platform;
namespace net = boost::asio;
using tcp = net::ip::tcp;

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto candidate = fs::temp_directory_path() / ("kalmero-test-" + std::to_string(rd()));
    std::error_code ec;
    // False for a name that already exists, so a folder made by someone else is not taken over;
    // another number is tried instead.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temp folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must not stop the clean-up.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code, because the loop ends on ec and one unreadable entry must not stop
    // it.
    std::error_code ec2;
    // Symlinks are left out, since changing permissions follows the link and could touch a file
    // outside the folder.
    if (it->is_directory(ec2) && !it->is_symlink(ec2)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (const auto& [k, v] : vars) set(k, v);
}

void EnvGuard::set(const std::string& name, std::optional<std::string> value) {
  saved_.emplace_back(name, platform::getenv(name));
  if (value) platform::setenv(name, *value);
  else platform::unsetenv(name);
}

EnvGuard::~EnvGuard() {
  // Backwards, because a name set twice is saved twice: a value 1 changed to 2 and then 3 saves 1
  // and 2, and is put back as 2, then 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) platform::setenv(it->first, *it->second);
    else platform::unsetenv(it->first);
  }
}

IsolatedProfile::IsolatedProfile() {
  fs::create_directories(home());
  fs::create_directories(xdg());
  env.set("HOME", home().string());
  env.set("XDG_DATA_HOME", xdg().string());
  env.set("TAMPILON_DATA", data().string());
  // This must come before the Windows part below, which gives APPDATA its new value again.
  for (const char* v : {"TAMPILON_PORT", "TAMPILON_HOST", "TAMPILON_NO_WINDOW", "KALMERO_LAUNCHER", "APPDATA"})
    env.set(v, std::nullopt);
#ifdef _WIN32
  env.set("USERPROFILE", home().string());  // the home folder there
  env.set("APPDATA", xdg().string());       // where Windows keeps the program's folder
#endif
}

int free_port() {
  net::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so the number is not reserved
  // for the caller.
  tcp::acceptor a(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// A file that cannot be opened reads as an empty string; BrowserRecorder::opened relies on this
// before the first address is written.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

#ifndef _WIN32
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
             const fs::path& cwd) {
  // A map, so that a name in env replaces the inherited one instead of standing in the list twice.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Only the first equals sign splits, so A=b=c gives the name A and the value b=c.
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  const std::string out_path = (files_ / "stdout").string();
  const std::string err_path = (files_ / "stderr").string();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A process group of its own lets the destructor kill the processes this child starts as well.
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A folder that cannot be entered and a program that cannot be started both end as exit status
    // 127.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // execve does not search PATH, so argv must begin with the path of the program.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
}

Child::~Child() {
  // With status_ set the child has been reaped and its number may belong to another process, so
  // nothing is signalled.
  if (!status_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    // Covers the moment before the child has called setpgid, when its group does not exist yet.
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // An ended process can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as the shell does it: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a time-out of 0 still looks once; running() depends on that.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Child::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }
void Child::signal(int sig) {
  if (!status_) kill(pid_, sig);
}
std::string Child::out() const { return read_file(files_ / "stdout"); }
std::string Child::err() const { return read_file(files_ / "stderr"); }
#endif

std::vector<std::string> tampilon_argv() { return {TAMPILON_EXE}; }

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline, so a condition met during the last sleep still counts and
  // pred runs at least once.
  return pred();
}

std::optional<Reply> http(const std::string& method, int port, const std::string& target, const std::string& body,
                          const std::map<std::string, std::string>& headers, const std::string& host) {
  kalmero_core::web::Headers h;
  for (const auto& [k, v] : headers) h.add(k, v);
  auto r = kalmero_core::web::_lokalnie(method, host, port, target, 10.0, body, h);
  if (!r) return std::nullopt;
  Reply out{r->status, r->body, {}};
  for (const auto& [k, v] : r->headers.items) {
    std::string key = k;
    // tolower needs a value in the range of unsigned char; a plain char may be negative. Names
    // that differ only in case end as one key with the last value.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[key] = v;
  }
  return out;
}

BrowserRecorder::BrowserRecorder() : script_(dir_ / "przegladarka.sh") {
  write_file(script_, "#!/bin/sh\necho \"$1\" >> '" + (dir_ / "otwarte.txt").string() + "'\n");
  fs::permissions(script_, fs::perms::owner_all);
}

std::vector<std::string> BrowserRecorder::opened() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(dir_ / "otwarte.txt"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::optional<std::string> raw_exchange(int port, const std::string& request, const std::string& host,
                                        const std::string& source) {
  net::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec && !source.empty()) s.bind(tcp::endpoint(net::ip::make_address(source, ec), 0), ec);
  if (!ec) s.connect(tcp::endpoint(net::ip::make_address(host, ec), static_cast<unsigned short>(port)), ec);
  if (!ec) net::write(s, net::buffer(request), ec);
  if (ec) return std::nullopt;
  std::string raw;
  // The peer's close ends this read with an error code, which is expected and ignored. A server
  // that keeps the connection open would hold the call here.
  net::read(s, net::dynamic_buffer(raw), ec);  // up to the end of the connection
  return raw;
}

std::optional<Reply> http_from(const std::string& source, int port, const std::string& method,
                               const std::string& target, const std::string& dest) {
  // HTTP/1.0 without keep-alive makes the server close after its answer, which ends the read in
  // raw_exchange.
  const auto raw = raw_exchange(port,
                                method + " " + target + " HTTP/1.0\r\nHost: " + dest + ":" + std::to_string(port) +
                                    "\r\nContent-Length: 0\r\n\r\n",
                                dest, source);
  if (!raw) return std::nullopt;
  const auto head_end = raw->find("\r\n\r\n");
  // In "HTTP/1.1 200" the status is the three characters from offset 9, so a usable answer has at
  // least 12.
  if (raw->size() < 12 || head_end == std::string::npos) return std::nullopt;
  Reply r;
  r.status = std::stoi(raw->substr(9, 3));
  r.body = raw->substr(head_end + 4);
  return r;
}

#ifndef _WIN32
std::optional<int> na_malym_dysku(const fs::path& punkt, const char* opcje, const std::function<int()>& praca) {
  fs::create_directories(punkt);
  // Reserved for a failed mount: a praca that returned 77 would be taken for a missing disk.
  constexpr int BEZ_DYSKU = 77;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The mount tree is made private first; in a shared tree the tmpfs would also appear in the
    // parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", punkt.c_str(), "tmpfs", 0, opcje) != 0)
      ::_exit(BEZ_DYSKU);
    int status = 70;
    // An exception must not unwind into the test runner's copy in this process. The _exit below
    // likewise skips the exit handlers and stdio buffers inherited from the parent.
    try {
      status = praca();
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return 128 + WTERMSIG(status);
  if (WEXITSTATUS(status) == BEZ_DYSKU) return std::nullopt;
  return WEXITSTATUS(status);
}

void zapelnij_dysk(const fs::path& plik) {
  std::FILE* f = std::fopen(plik.c_str(), "wb");
  if (!f) throw std::runtime_error("fopen " + plik.string());
  const std::string blok(4096, 'w');
  // Flushing after each block makes a full disk show at once instead of at fclose.
  while (std::fwrite(blok.data(), 1, blok.size(), f) == blok.size() && std::fflush(f) == 0) {
  }
  // When a whole block no longer fits, single bytes take what is left of the space.
  for (int i = 0; i < 4096 && std::fputc('w', f) != EOF && std::fflush(f) == 0; ++i) {
  }
  std::fclose(f);
}

bool przemontuj(const fs::path& punkt, unsigned long flagi, const char* opcje) {
  return ::mount("tmpfs", punkt.c_str(), "tmpfs", MS_REMOUNT | flagi, opcje) == 0;
}
#endif

}  // namespace kalmero_test
