/*
 * Gathers what the program asks of the system: which platform it runs on, its folders, child
 * processes, hashes and random bytes, and writes that survive a crash. Public calls that tests can
 * steer look at a replaceable global first and go on to the real work in `detail` when it is
 * empty. The durable write is a chain: `zapisz_trwale` fills and syncs a work file,
 * `przenies_trwale` renames it over the target and syncs the folder, and `usun_resztki_zapisu`
 * later removes work files that a crash left behind.
 */
#include "kalmero_core/platform.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kalmero_core/platform/detail.hpp"
#include "kalmero_core/platform/plik.hpp"
#include "kalmero_core/platform/testing.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <csignal>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;
#endif

namespace kalmero_core::platform {

namespace {
std::optional<System> g_system_override;
std::optional<bool> g_packaged_override;
std::function<std::optional<std::string>(const std::vector<std::string>&)> g_command_runner;
std::function<int(const std::string&, const std::string&, unsigned)> g_message_box;
std::function<bool(const std::filesystem::path&)> g_sync_failure;

// True (with EIO in `ec`) when a test's stand-in refuses the sync of `p`.
bool _sync_odmowiony(const std::filesystem::path& p, std::error_code& ec) {
  if (!g_sync_failure || !g_sync_failure(p)) return false;
  ec.assign(EIO, std::generic_category());
  return true;
}

// The work files of `zapisz_trwale`: this, then 12 hexadecimal digits.
constexpr std::string_view _PRZEDROSTEK_ZAPISU = ".zapis-";
constexpr std::size_t _CYFRY_ZAPISU = 12;

// The name must match in full, 7 + 12 = 19 characters: `.zapis-0123456789ab` passes, while a
// longer name or one with capital digits does not. This keeps the clean-up away from files of
// other origin.
bool _nazwa_zapisu(std::string_view nazwa) {
  return nazwa.size() == _PRZEDROSTEK_ZAPISU.size() + _CYFRY_ZAPISU && nazwa.starts_with(_PRZEDROSTEK_ZAPISU) &&
         nazwa.find_first_not_of("0123456789abcdef", _PRZEDROSTEK_ZAPISU.size()) == std::string_view::npos;
}

System _real_system() {
#if defined(__APPLE__)
  return System::macos;
#elif defined(_WIN32)
  return System::windows;
#else
  return System::other;
#endif
}
}  // namespace

System system() { return g_system_override.value_or(_real_system()); }

std::string platform_id() {
  switch (system()) {
    case System::macos: return "darwin";
    case System::windows: return "win32";
    default: return "linux";
  }
}

#ifndef _WIN32
std::optional<std::filesystem::path> installed_files_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
  // A program at /usr/bin/x looks for its files in /usr/share/x; run from a folder not called
  // `bin`, it counts as not installed.
  auto files = exe.parent_path().parent_path() / "share" / exe.filename();
  if (!std::filesystem::is_directory(files, ec)) return std::nullopt;
  return files;
}
#endif

bool packaged() {
  if (g_packaged_override) return *g_packaged_override;
  return installed_files_dir().has_value();
}

#ifndef _WIN32
namespace {
// The pointers lead into the strings of `argv`, which must therefore outlive the result and stay
// unchanged. The closing null pointer is how the spawn call finds the end of the list.
std::vector<char*> _argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}
}  // namespace

std::optional<std::string> login_name() {
  // The account database names the effective user; a login variable set to another name in the
  // same account must not make it another account. The variables only where it has no entry.
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name && *pw->pw_name) return std::string(pw->pw_name);
  for (const char* var : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    if (const char* v = std::getenv(var); v && *v) return std::string(v);
  }
  return std::nullopt;
}

std::filesystem::path home_dir() {
  // Here the variable comes before the account database, the reverse of `login_name`, so a user
  // can move the home folder through HOME.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::optional<std::string> getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void setenv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetenv(const std::string& name) { ::unsetenv(name.c_str()); }

bool detail::spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opened program must not write into our log or read our input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // A child gets its standard streams and nothing else: no connection, log or database of
  // ours, even one that a library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  auto args = _argv_pointers(argv);
  pid_t pid = 0;
  // The program is searched for in PATH. Failure comes back as the return value, not through
  // errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  // Reap it in the background so that no zombie stays behind.
  if (pid > 0) {
    std::thread([pid] { int st = 0; waitpid(pid, &st, 0); }).detach();
  }
  return true;
}

// Collects what the program writes to standard output; its input and error streams stay those of
// this process. Its exit status is not reported, so a program that fails still gives the text it
// printed, possibly empty.
std::optional<std::string> detail::run_and_read(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy made by dup2 does not carry close-on-exec, so it stays open in the new program while
  // the original pipe ends do not.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  auto args = _argv_pointers(argv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own writing end: while it stays open, the read loop below would never
  // see the end of the pipe.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  std::array<char, 4096> buf{};
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  // Waiting comes after the reading, because a child with more output than the pipe holds would
  // block and never exit.
  waitpid(pid, &st, 0);
  return out;
}

bool copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

bool ten_sam_plik(int fd, const std::filesystem::path& path) {
  struct stat otwarty {}, plik {};
  // Device and inode together identify a file, so this turns false once the path has been renamed
  // away or replaced, even if the new file has the same content. A symbolic link in `path` is
  // followed.
  return ::fstat(fd, &otwarty) == 0 && ::stat(path.c_str(), &plik) == 0 && otwarty.st_dev == plik.st_dev &&
         otwarty.st_ino == plik.st_ino;
}

// An errno of 0 becomes EIO, since an error code of 0 would read as success to the caller.
std::error_code call_error(int numer) { return {numer ? numer : EIO, std::generic_category()}; }

bool utrwal(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool detail::utrwal(const std::filesystem::path& p, std::error_code& ec) {
  // Reading access is enough for fsync and also works for folders, which cannot be opened for
  // writing.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && platform::utrwal(fd);
  // The error is stored before the close, which could overwrite errno.
  if (!ok) ec.assign(errno, std::generic_category());
  if (fd >= 0) ::close(fd);
  return ok;
}

bool detail::przemianuj(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
  // An existing target is replaced in one step, so readers of the name see the old file or the new
  // one. Both paths must be on the same file system.
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  ec.assign(errno, std::generic_category());
  return false;
}

std::vector<std::string> network_addresses() {
  std::vector<std::string> wynik;
  ifaddrs* lista = nullptr;
  if (getifaddrs(&lista) != 0) return wynik;
  for (ifaddrs* i = lista; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char tekst[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, tekst, sizeof tekst);
    // One address may appear on several interfaces; it is listed once, in the order found.
    if (std::find(wynik.begin(), wynik.end(), tekst) == wynik.end()) wynik.emplace_back(tekst);
  }
  freeifaddrs(lista);
  return wynik;
}

bool random_bytes(unsigned char* out, std::size_t n) {
  return RAND_bytes(out, static_cast<int>(n)) == 1;
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}
#endif

// Linux takes names of at most 15 characters; with a longer one the thread keeps its old name.
void nazwij_watek(const char* nazwa) { ::pthread_setname_np(::pthread_self(), nazwa); }

namespace {
// Writes `bytes` whole to the open file `plik`: no error, or the failure as `call_error` gives it
// (a write that takes nothing is a full disk).
std::error_code _zapisz_calosc(const Plik& plik, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call asks for at most 1 GiB, so 2.5 GiB needs three calls or more. The system may also
    // take less than asked, so the loop drops what was taken and goes on with the rest.
    const auto n = plik.zapisz(bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return call_error(n < 0 ? errno : ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  Plik plik = Plik::do_zapisu(path);
  if (!plik.otwarty()) throw std::filesystem::filesystem_error("open", path, call_error(errno));
  if (const auto blad = _zapisz_calosc(plik, bytes)) throw std::filesystem::filesystem_error("write", path, blad);
  // Closed by hand because the destructor has no way to report a failure, and a delayed write
  // error may first show here.
  if (plik.zamknij() != 0) throw std::filesystem::filesystem_error("close", path, call_error(errno));
}

std::optional<std::string> run_and_read(const std::vector<std::string>& argv) {
  if (g_command_runner) return g_command_runner(argv);
  return detail::run_and_read(argv);
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (g_command_runner) return g_command_runner(argv).has_value();
  return detail::spawn_detached(argv);
}

bool open_in_browser(const std::string& url) {
  switch (system()) {
    case System::macos: return spawn_detached({"open", url});
#ifdef _WIN32
    case System::windows: return g_command_runner ? false : detail::shell_open(url);
#else
    case System::windows: return false;  // the shell's open action exists only on Windows
#endif
    default: return spawn_detached({"xdg-open", url});
  }
}

int message_box(const std::string& text, const std::string& caption, unsigned style) {
  if (g_message_box) return g_message_box(text, caption, style);
#ifdef _WIN32
  return detail::message_box(text, caption, style);
#else
  return 0;  // MessageBoxW exists only on Windows
#endif
}

void end_message_box() {
#ifdef _WIN32
  detail::end_message_box();
#endif
}

bool utrwal(const std::filesystem::path& p, std::error_code& ec) {
  ec.clear();
  return !_sync_odmowiony(p, ec) && detail::utrwal(p, ec);
}

bool przenies_trwale(const std::filesystem::path& roboczy, const std::filesystem::path& cel, std::error_code& ec,
                     bool utrwalony) {
  ec.clear();
  // The content must be on disk before the rename: in the other order, a crash could leave the
  // target's name on an empty or partial file. If either step fails, the work file is removed and
  // the old target remains.
  if ((!utrwalony && !utrwal(roboczy, ec)) || !detail::przemianuj(roboczy, cel, ec)) {
    std::error_code e2;
    std::filesystem::remove(roboczy, e2);
    return false;
  }
  const std::filesystem::path folder = cel.has_parent_path() ? cel.parent_path() : std::filesystem::path(".");
  // The new name is durable once its folder is synced; for a bare `a.txt` that is the current
  // folder. A failure here returns false although the target has already been replaced.
  return utrwal(folder, ec);
}

bool zapisz_trwale(const std::filesystem::path& cel, std::string_view tresc, std::error_code& ec) {
  ec.clear();
  // A short name of its own, not the target's with more added: a target near the file
  // system's length limit gets its work file all the same.
  const std::filesystem::path roboczy =
      cel.parent_path() / (std::string(_PRZEDROSTEK_ZAPISU) + losowe_hex(_CYFRY_ZAPISU / 2));
  // The work file is in the target's own folder, so the rename stays within one file system.
  // Creation fails on a name that already exists, so no other write's work file is overwritten.
  Plik plik = Plik::nowy(roboczy, 0600);
  if (!plik.otwarty()) {
    ec = call_error(errno);
    return false;
  }
  ec = _zapisz_calosc(plik, tresc);
  bool ok = !ec;
  if (ok && (_sync_odmowiony(roboczy, ec) || !utrwal(plik.fd()))) {
    ok = false;
    if (!ec) ec = call_error(errno);
  }
  // The file is closed in every case, before the removal or the rename, but a close error is
  // recorded only if nothing failed earlier, so the first cause is the one reported.
  if (plik.zamknij() != 0 && ok) {
    ec = call_error(errno);
    ok = false;
  }
  if (!ok) {
    std::error_code e2;
    std::filesystem::remove(roboczy, e2);
    return false;
  }
  // The content was synced through the open descriptor above, so the move is told to skip that
  // step.
  return przenies_trwale(roboczy, cel, ec, true);
}

// Returns how many files were removed. `sprzed` protects writes still in progress: a work file
// last changed at or after that time stays.
int usun_resztki_zapisu(const std::filesystem::path& folder, std::filesystem::file_time_type sprzed) {
  int ile = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!_nazwa_zapisu(it->path().filename().string())) continue;
    std::error_code e2;
    const auto czas = it->last_write_time(e2);
    // Errors on one entry go to `e2`, so a file that vanishes or cannot be removed is passed over,
    // while an error in `ec` ends the walk.
    if (!e2 && czas < sprzed && it->is_regular_file(e2) && std::filesystem::remove(it->path(), e2)) ++ile;
  }
  return ile;
}

namespace testing {
// Passing an empty function brings the real commands back.
void set_command_runner(std::function<std::optional<std::string>(const std::vector<std::string>&)> fn) {
  g_command_runner = std::move(fn);
}
void set_message_box(std::function<int(const std::string&, const std::string&, unsigned)> fn) {
  g_message_box = std::move(fn);
}
void set_sync_failure(std::function<bool(const std::filesystem::path&)> fn) { g_sync_failure = std::move(fn); }
void set_system(std::optional<System> s) { g_system_override = s; }
void set_packaged(std::optional<bool> p) { g_packaged_override = p; }
}  // namespace testing

}  // namespace kalmero_core::platform
