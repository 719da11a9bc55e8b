/*
 * Runs the file-system layer as a child process and steers it over a Unix socket. The constructor
 * checks what the layer needs, starts it and waits for the mount; on failure powod_ holds the
 * reason. uzbroj, stan and przywroc each send one line through polecenie, which opens a new
 * connection, reads one line back and throws when nobody listens.
 */
#include "zasilanie.hpp"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kalmero_test {

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";

bool zamontowany(const fs::path& punkt) {
  struct stat a {}, b {};
  // A mounted folder has another device number than its parent; a failed stat counts as not
  // mounted.
  return ::stat(punkt.c_str(), &a) == 0 && ::stat(punkt.parent_path().c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

}  // namespace

Zasilanie::Zasilanie(const fs::path& tlo, const fs::path& punkt) : punkt_(punkt), gniazdo_(tlo.parent_path() / "zasilanie.gniazdo") {
  if (::geteuid() != 0) {
    powod_ = "the layer is mounted by root alone";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    powod_ = "no /dev/fuse";
    return;
  }
  if (::access(PYTHON, X_OK) != 0 || ::access("/usr/lib/python3/dist-packages/fusepy.py", R_OK) != 0) {
    powod_ = "python3-fusepy is not installed (scripts/install-deps test)";
    return;
  }
  fs::create_directories(tlo);
  fs::create_directories(punkt);
  // A socket left by an earlier run would satisfy the wait below too early.
  fs::remove(gniazdo_);
  warstwa_ = std::make_unique<Child>(std::vector<std::string>{PYTHON, std::string(SOURCE_ROOT) + "/tests/support/zasilanie.py",
                                                              tlo.string(), punkt.string(), gniazdo_.string()});
  // The wait also ends when the child exits, so running() is asked again to tell that from
  // success.
  dostepne_ = eventually([&] { return !warstwa_->running() || (zamontowany(punkt) && fs::exists(gniazdo_)); },
                         std::chrono::seconds(20)) &&
              warstwa_->running();
  if (!dostepne_) powod_ = "the layer did not mount: " + warstwa_->err();
}

Zasilanie::~Zasilanie() {
  if (!warstwa_) return;
  // MNT_DETACH works even while files are open. If the layer outlives the wait, Child's destructor
  // kills it.
  if (warstwa_->running()) ::umount2(punkt_.c_str(), MNT_DETACH);
  warstwa_->wait(std::chrono::seconds(10));
}

std::string Zasilanie::polecenie(const std::string& linia) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un adres{};
  adres.sun_family = AF_UNIX;
  std::strncpy(adres.sun_path, gniazdo_.c_str(), sizeof adres.sun_path - 1);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&adres), sizeof adres) != 0) {
    if (s >= 0) ::close(s);
    throw std::runtime_error("zasilanie: no control socket");
  }
  const std::string wyslij = linia + "\n";
  std::string odp;
  if (::write(s, wyslij.data(), wyslij.size()) == static_cast<ssize_t>(wyslij.size())) {
    char c;
    while (::read(s, &c, 1) == 1 && c != '\n') odp += c;
  }
  ::close(s);
  return odp;
}

void Zasilanie::uzbroj(long k, bool nazwy) {
  if (polecenie("uzbroj " + std::to_string(k) + (nazwy ? " nazwy" : "")) != "ok")
    throw std::runtime_error("zasilanie: uzbroj");
}

Zasilanie::Stan Zasilanie::stan() {
  const std::string odp = polecenie("stan");
  Stan s;
  std::size_t a = 0, b = 0;
  // For "12 1 abc" a is 2 and b is 2, so opis starts at offset 5.
  s.zmiany = std::stol(odp, &a);
  s.odciete = std::stoi(odp.substr(a), &b) != 0;
  if (a + b + 1 < odp.size()) s.opis = odp.substr(a + b + 1);
  return s;
}

void Zasilanie::przywroc() {
  if (polecenie("przywroc") != "ok") throw std::runtime_error("zasilanie: przywroc");
}

}  // namespace kalmero_test
