#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vexa::platform {

bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

class PosixChild final : public ChildProcess {
public:
    explicit PosixChild(pid_t pid) : pid_(pid) {}
    ~PosixChild() override { kill_and_reap(); }

    pid_t pid() const override { return pid_; }

    bool try_reap() override {
        if (reaped_) return true;
        siginfo_t info{};
        // WNOWAIT: the child stays a zombie, so its id (and its group's) cannot be reused before
        // the group is killed below.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == ECHILD) reaped_ = true;  // someone else reaped it
            return reaped_;
        }
        if (info.si_pid == 0) return false;
        // A grandchild that still holds the output pipe would keep the reader waiting for ever.
        ::kill(-pid_, SIGKILL);
        reap();
        return true;
    }

    void kill_and_reap() override {
        if (reaped_) return;
        ::kill(-pid_, SIGKILL);
        reap();
    }

private:
    void reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

    pid_t pid_;
    bool reaped_ = false;
};

std::string system_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The child's ends must not be 0 to 2: dup2 onto the same number would leave close-on-exec set.
std::expected<void, std::string> lift_above_standard(UniqueFd& fd) {
    if (fd.get() > 2) return {};
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(system_text("fcntl", errno));
    fd.reset(moved);
    return {};
}

std::expected<std::pair<UniqueFd, UniqueFd>, std::string> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_text("pipe2", errno));
    std::pair<UniqueFd, UniqueFd> pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    if (auto lifted = lift_above_standard(pipe.first); !lifted) return std::unexpected(lifted.error());
    if (auto lifted = lift_above_standard(pipe.second); !lifted) return std::unexpected(lifted.error());
    return pipe;
}

// posix_spawn's attribute and file-action records, destroyed with the scope.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int prepare(SpawnSetup& setup, int child_input, int child_output) {
    sigset_t defaults;
    sigemptyset(&defaults);
    // The host ignores SIGPIPE and may handle others; the child starts from the defaults.
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&defaults, signal);  // reserved ones refuse quietly
    sigset_t none;
    sigemptyset(&none);
    int rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, child_input, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, child_output, 1);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors the host opened without close-on-exec stay behind as well.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    return rc;
}

}  // namespace

std::expected<SpawnedChild, std::string> spawn_child(const ChildSpec& spec) {
    auto input = make_pipe();
    if (!input) return std::unexpected(input.error());
    auto output = make_pipe();
    if (!output) return std::unexpected(output.error());

    SpawnSetup setup;
    if (const int rc = prepare(setup, input->first.get(), output->second.get()); rc != 0)
        return std::unexpected(system_text("posix_spawn set-up", rc));

    std::string program = spec.program.string();
    std::vector<char*> argv{program.data(), nullptr};
    std::vector<std::string> environment = spec.environment;
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    if (const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()); rc != 0)
        return std::unexpected(system_text("posix_spawn", rc));
    // The child's ends now live in the child only; ours close here.
    return SpawnedChild{std::make_unique<PosixChild>(pid), std::move(input->second), std::move(output->first)};
}

namespace {

// Handles on the children of this process named `name`; a handle turns readable when its process ends.
std::vector<UniqueFd> children_named(std::string_view name) {
    std::vector<UniqueFd> found;
    const pid_t self = getpid();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses, so the last ')' ends it.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        if (std::string_view(line).substr(open + 1, close - open - 1) != name) continue;
        pid_t parent = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != self) continue;
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(pid_text), 0));
        if (fd >= 0) found.emplace_back(fd);
    }
    return found;
}

}  // namespace

bool wait_for_children_named(std::string_view name, std::chrono::milliseconds bound) {
    auto children = children_named(name);
    std::vector<pollfd> waiting;
    for (const auto& child : children) waiting.push_back({child.get(), POLLIN, 0});
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!waiting.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return false;
        std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
    }
    return true;
}

}  // namespace vexa::platform
