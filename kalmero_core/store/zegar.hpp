// The store's clock: the moment clean-ups and result stamps take as "now" (store/testing.hpp
// fixes it for a test).
#pragma once

#include <chrono>
#include <functional>

namespace kalmero_core::store {

// The system clock, unless a test fixed another.
std::chrono::system_clock::time_point _teraz();

}  // namespace kalmero_core::store
