// The store's clock: the moment clean-ups and result stamps take as "now". A test can fix it.
#pragma once

#include <chrono>
#include <functional>

namespace kalmero_core::store {

// The system clock, unless a test fixed another.
std::chrono::system_clock::time_point _teraz();

namespace testing {
// Replaces the store's clock; an empty function brings back the system clock.
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);
}  // namespace testing

}  // namespace kalmero_core::store
