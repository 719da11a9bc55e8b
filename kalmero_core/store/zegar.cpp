/*
 * Keeps one replaceable time source for the whole process: set_clock swaps it and _teraz reads it
 * under the same mutex, with the system clock in use while the stored function is empty.
 */
#include "kalmero_core/store/zegar.hpp"

#include "kalmero_core/store/testing.hpp"

#include <mutex>

namespace kalmero_core::store {

namespace {
std::mutex g_clock_mutex;
std::function<std::chrono::system_clock::time_point()> g_clock;
}  // namespace

std::chrono::system_clock::time_point _teraz() {
  // A copy, so that the clock runs after the lock is released and may itself call set_clock
  // without deadlock.
  std::function<std::chrono::system_clock::time_point()> clock;
  {
    std::lock_guard lock(g_clock_mutex);
    clock = g_clock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

namespace testing {
void set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}
}  // namespace testing

}  // namespace kalmero_core::store
