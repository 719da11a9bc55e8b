// A small network of the test's own: this process moves into a network namespace of its own
// (only loopback and one veth end, 10.213.7.1), and a second namespace holds the other end
// (10.213.7.2), standing for another machine of the shop's network. Traffic never leaves the
// two namespaces. Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support.hpp"

namespace kalmero_test {

class SiecTestowa {
 public:
  // Call on the main thread before starting the program, so that the program shares the
  // namespace; `ok()` false (with `powod()`) where this machine cannot make one.
  SiecTestowa();
  ~SiecTestowa();
  bool ok() const { return ok_; }
  const std::string& powod() const { return powod_; }
  // This side's address, as the other machine reaches it.
  static constexpr const char* TUTAJ = "10.213.7.1";
  static constexpr const char* TAM = "10.213.7.2";
  // Runs `fn` on a thread inside the other machine's namespace and waits for it.
  void z_innego_komputera(const std::function<void()>& fn) const;

 private:
  bool ok_ = false;
  std::string powod_;
  std::unique_ptr<Child> drugi_;
};

}  // namespace kalmero_test
