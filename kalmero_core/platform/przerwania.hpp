// Requests from outside to end the program: SIGINT, SIGTERM, SIGHUP and SIGQUIT on POSIX
// systems, the console's control events on Windows (Ctrl+C, its window closed, log-off,
// shut-down).
#pragma once

#include <atomic>

namespace kalmero_core::platform {

// From this call on, each request adds one to `prosby` at once (inside the signal handler,
// which may touch nothing but a lock-free counter) and then calls `powiadom` on a thread where
// any work may be done: a watcher thread that the signal handler wakes through a pipe, or the
// thread Windows runs the console handler on. Once per process; both must live as long as it.
void przechwyc_przerwania(std::atomic<int>& prosby, void (*powiadom)());

}  // namespace kalmero_core::platform
