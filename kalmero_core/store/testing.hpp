// The store's hooks for tests.
#pragma once

#include <chrono>
#include <functional>

namespace kalmero_core::store::testing {

// Replaces the store's clock; an empty function brings back the system clock.
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace kalmero_core::store::testing
