// The shell's hooks for tests.
#pragma once

#include <functional>

#include "kalmero_core/desktop_shell.hpp"

namespace kalmero_core::desktop_shell::testing {

// Saves the process's module settings, gives the test the defaults, and puts the saved ones
// back when it ends, so that a test may set them as `main` would and change them freely.
class UstawieniaTestu {
 public:
  UstawieniaTestu() : zapisane_(ustawienia()) { ustawienia() = Ustawienia{}; }
  ~UstawieniaTestu() { ustawienia() = zapisane_; }
  UstawieniaTestu(const UstawieniaTestu&) = delete;
  UstawieniaTestu& operator=(const UstawieniaTestu&) = delete;

 private:
  Ustawienia zapisane_;
};

// Installs any show-window callback in place of the native window's; an empty function removes
// it.
void ustaw_pokazywanie(std::function<void()> fn);

}  // namespace kalmero_core::desktop_shell::testing
