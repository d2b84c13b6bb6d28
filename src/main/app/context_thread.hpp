#pragma once
// The application context is built on a thread of its own, named for that task, with an 8 MiB
// stack; the caller waits for it at once.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "context/app_context.hpp"

namespace vexa::app {

inline constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;
inline constexpr char CONTEXT_THREAD_NAME[] = "vexa-context";  // at most 15 characters

// Runs `build` on that thread and waits for it: the context, nothing when `build` threw (its text
// goes to standard error), or the system's text when the thread could not start.
std::expected<std::optional<context::AppContext>, std::string> run_on_context_thread(
    std::function<context::AppContext()> build);

}  // namespace vexa::app
