#pragma once
// Child programs that talk over their standard input and output: started with posix_spawn in a
// process group of their own, with nothing of the host but the two pipes and the environment they
// are given. Native components run on this.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vexa::platform {

// What to start: the program by its path (no search), with no arguments, and with exactly this
// environment ("NAME=value" entries).
struct ChildSpec {
    std::filesystem::path program;
    std::vector<std::string> environment;
};

// A started child. Not safe for use from two threads at once; its owner serialises.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual pid_t pid() const = 0;
    // True once the child has ended; then whatever is left of its process group is killed and the
    // child is reaped. Never waits.
    virtual bool try_reap() = 0;
    // Kills the whole process group and waits for the child to be reaped. Nothing when it already was.
    virtual void kill_and_reap() = 0;
};

struct SpawnedChild {
    std::unique_ptr<ChildProcess> process;
    UniqueFd input;   // our end of the child's standard input
    UniqueFd output;  // our end of the child's standard output
};

// Writes all of `text` to `fd`, retrying interrupted and partial writes; false when it refuses.
bool write_all(int fd, std::string_view text);

using ChildSpawner = std::function<std::expected<SpawnedChild, std::string>(const ChildSpec&)>;

// Standard input and output are new pipes (our ends close on exec), standard error is /dev/null,
// every other descriptor is closed in the child, which leads a process group of its own with every
// signal at its default disposition and none blocked. The child is killed with its group and
// reaped when its ChildProcess goes without having been reaped. The error is the system's text.
std::expected<SpawnedChild, std::string> spawn_child(const ChildSpec& spec);

// Waits until every child of this process whose name (as the kernel keeps it: at most 15
// characters) is `name` has ended, reaped or not; false when one still runs after `bound`.
bool wait_for_children_named(std::string_view name, std::chrono::milliseconds bound);

}  // namespace vexa::platform
