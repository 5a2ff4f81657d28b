#pragma once
#include <functional>

namespace corvane::gtk {

// Runs `work` on the main loop (the default main context). Callable from any thread;
// the only way the native fetch's worker hands results to the window side.
void run_on_main_thread(std::function<void()> work);

}  // namespace corvane::gtk
