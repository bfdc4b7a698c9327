// Runs work on the shell's main loop from any thread.
#pragma once

#include <functional>

namespace velk::shell {

// Runs `fn` on the default main context: at once when called on the main
// thread while it owns the context, else from the loop soon after.
void on_main_thread(std::function<void()> fn);

}  // namespace velk::shell
