// The repair's hooks for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace kalmero_core::naprawa_bazy::testing {

// Called at each step of a repair with the step's name and the file or folder concerned, so
// that a test can cut the repair off there (an empty function: no calls).
void set_krok(std::function<void(std::string_view krok, const std::filesystem::path& sciezka)> fn);

}  // namespace kalmero_core::naprawa_bazy::testing
