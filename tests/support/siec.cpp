/*
 * Puts the process in a network namespace of its own and joins it by a veth pair to a second one,
 * held open by a sleeping child. The constructor goes step by step: the first step that fails
 * leaves its reason in powod_ and returns, and only the last line sets ok_. z_innego_komputera
 * then enters the child's namespace through /proc, so it needs a constructor that succeeded.
 */
#include "siec.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace kalmero_test {

namespace {

std::string _przestrzen(const std::string& pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/ns/net", ec).string();
}

}  // namespace

SiecTestowa::SiecTestowa() {
  if (::unshare(CLONE_NEWNET) != 0) {
    powod_ = "unshare(CLONE_NEWNET) się nie udał (potrzebny root)";
    return;
  }
  if (std::system("ip link set lo up") != 0) {
    powod_ = "ip link set lo up";
    return;
  }
  // The other machine: a process that only holds its own namespace.
  drugi_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/unshare", "-n", "--", "sleep", "3600"});
  const std::string pid = std::to_string(drugi_->pid());
  const std::string tu = _przestrzen("self");
  // Until the child has run its unshare, its link still names this namespace, so wait for a
  // different, non-empty one.
  if (!eventually([&] { const auto tam = _przestrzen(pid); return !tam.empty() && tam != tu; })) {
    powod_ = "druga przestrzeń sieciowa nie powstała";
    return;
  }
  const std::string polecenia =
      "ip link add kt0 type veth peer name kt1 netns " + pid + " && ip addr add " + TUTAJ +
      "/24 dev kt0 && ip link set kt0 up && nsenter -t " + pid + " -n sh -c 'ip addr add " + TAM +
      "/24 dev kt1 && ip link set kt1 up && ip link set lo up'";
  if (std::system(polecenia.c_str()) != 0) {
    powod_ = "połączenie veth nie powstało";
    return;
  }
  ok_ = true;
}

SiecTestowa::~SiecTestowa() = default;  // the other namespace ends with its process

void SiecTestowa::z_innego_komputera(const std::function<void()>& fn) const {
  // setns moves only the calling thread, so a thread of its own goes over and the caller stays
  // where it was.
  std::thread watek([&] {
    const int fd = ::open(("/proc/" + std::to_string(drugi_->pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const bool wszedl = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!wszedl) {
      ADD_FAILURE() << "setns do drugiej przestrzeni sieciowej się nie udał";
      return;
    }
    fn();
  });
  watek.join();
}

}  // namespace kalmero_test
