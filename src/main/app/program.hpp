#pragma once
// The program from its entry point to its exit status: the application context on a thread of its
// own, GTK, the shell with the embedded page, setup when the event loop starts, and the loop.
#include <functional>

#include "main/app/application.hpp"

namespace vexa::app {

struct ProgramHooks {
    // Runs on the UI thread right after setup succeeded (test programs attach their tools here).
    std::function<void(Application&)> after_setup;
};

// Never returns: the process ends with the shell's exit status, without running destructors
// under the threads that still hold the state.
[[noreturn]] void run_program(int argc, char** argv, ProgramHooks hooks = {});

}  // namespace vexa::app
