/*
 * Checks spawn_child against a test component that speaks one JSON object per line. Component
 * starts it, sends the start line, waits for the ready line and then issues numbered calls whose
 * answers report the child's environment, process group, signal state and open descriptors. The
 * tests compare these with what spawn_child promises and check that ending, killing or dropping a
 * child also ends its grandchildren.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/child_pipe.hpp"
#include "platform/process_probe.hpp"
#include "platform/temp_dir.hpp"

namespace vexa::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The test component started directly, spoken to line by line.
struct Component {
    SpawnedChild child;
    LineSource lines{-1};
    int next_id = 1;

    explicit Component(std::vector<std::string> environment = {"HOME=/nowhere"}) {
        auto spawned = spawn_child({VEXA_TEST_COMPONENT, std::move(environment)});
        if (!spawned) throw std::runtime_error(spawned.error());
        child = std::move(*spawned);
        lines = LineSource(child.output.get());
        // The start line goes first; the first line back must be exactly the ready line, and a
        // missing line also throws.
        write_all(child.input.get(), R"({"directory":"/nonexistent","parent":1,"scale":1.0})" "\n");
        if (lines.next() != R"({"api":1,"event":"ready"})") throw std::runtime_error("no ready line");
        lines.next();  // the start report
    }
    // Sends one request with a fresh id and reads the next line as its answer; the id is not
    // compared, and a missing line or a missing "value" gives a null json.
    json call(const std::string& method, json args = json::array()) {
        const int id = next_id++;
        write_all(child.input.get(), json{{"args", args}, {"id", id}, {"method", method}}.dump() + "\n");
        const auto line = lines.next();
        if (!line) return json();
        const json answer = json::parse(*line);
        return answer.value("value", json());
    }
};

TEST(ChildProcessTest, TheChildGetsTheGivenEnvironmentItsOwnGroupAndDefaultSignals) {
    // The host ignores SIGPIPE and, on this thread, blocks SIGUSR1; neither may reach the child.
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    // Signal state is inherited at the spawn, so changing it only around this line is enough; both
    // are restored right after.
    Component component({"HOME=/home/tester", "EMPTY="});
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    std::signal(SIGPIPE, old_pipe);

    // Exactly the two given entries arrive, the empty value included, and no variable of the host.
    EXPECT_EQ(component.call("env"), (json{{"EMPTY", ""}, {"HOME", "/home/tester"}}));
    const json process = component.call("process");
    EXPECT_EQ(process["pid"], component.child.process->pid());
    EXPECT_EQ(process["pgid"], component.child.process->pid());
    EXPECT_EQ(component.call("signals"), (json{{"blocked", json::array()}, {"ignored", json::array()}}));
}

TEST(ChildProcessTest, OnlyTheThreeStandardDescriptorsReachTheChildAndErrorsGoNowhere) {
    // A descriptor the host opened without close-on-exec.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    Component component;
    ::close(leaky);

    // Only 0, 1 and 2 are open in the child, so the closing from 3 upward reached the leaky
    // descriptor too.
    EXPECT_EQ(component.call("fds"), (json{0, 1, 2}));
    std::error_code error;
    const auto errors = std::filesystem::read_symlink("/proc/" + std::to_string(component.child.process->pid()) + "/fd/2", error);
    EXPECT_EQ(errors, "/dev/null");
}

TEST(ChildProcessTest, AProgramThatCannotRunIsRefusedWithTheSystemsText) {
    TempDir dir;
    const auto plain = dir / "plain";
    std::ofstream(plain) << "not a program";
    ::chmod(plain.c_str(), 0600);
    // A missing file, a directory and a file without execute permission each fail, with an error
    // that names posix_spawn.
    for (const auto& program : {dir / "missing", dir.path(), plain}) {
        const auto spawned = spawn_child({program, {}});
        ASSERT_FALSE(spawned) << program;
        EXPECT_NE(spawned.error().find("posix_spawn"), std::string::npos) << spawned.error();
    }
}

TEST(ChildProcessTest, AnEndedChildIsReapedOnceAndTakesItsGroupWithIt) {
    Component component;
    const pid_t grandchild = component.call("grandchild").get<pid_t>();
    EXPECT_TRUE(process_alive(grandchild));
    // The child still runs, so try_reap reports false without waiting.
    EXPECT_FALSE(component.child.process->try_reap());

    write_all(component.child.input.get(), R"({"args":[0],"id":9,"method":"exit"})" "\n");
    // Once the child exits, try_reap kills its group, which takes the grandchild with it.
    EXPECT_TRUE(eventually([&] { return component.child.process->try_reap(); }));
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
    // The grandchild held the output open; with it gone the output ends.
    EXPECT_EQ(component.lines.next(), std::nullopt);
    EXPECT_TRUE(component.child.process->try_reap());
    component.child.process->kill_and_reap();  // nothing left to do
}

TEST(ChildProcessTest, KillingEndsTheChildAndItsGrandchildren) {
    Component component;
    const pid_t pid = component.child.process->pid();
    const pid_t grandchild = component.call("grandchild").get<pid_t>();
    component.child.process->kill_and_reap();
    // kill_and_reap waits for the reap, so the child is gone at once; the grandchild may take
    // longer to vanish.
    EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
    EXPECT_TRUE(component.child.process->try_reap());
}

TEST(ChildProcessTest, AChildWhoseHandleGoesUnreapedIsKilled) {
    pid_t pid = 0;
    {
        Component component;
        pid = component.child.process->pid();
    }
    // The handle's destructor killed and reaped the child when component left the scope.
    EXPECT_FALSE(process_alive(pid));
}

TEST(ChildProcessTest, WaitingForChildrenByNameEndsWhenTheyHaveEnded) {
    Component component;
    // The kernel keeps the first 15 characters of the program's name.
    const std::string name = std::filesystem::path(VEXA_TEST_COMPONENT).filename().string().substr(0, 15);
    // With no such child nothing is waited on, so even a zero bound returns true.
    EXPECT_TRUE(wait_for_children_named("no-such-child", 0ms));
    EXPECT_FALSE(wait_for_children_named(name, 20ms));

    write_all(component.child.input.get(), R"({"args":[0],"id":9,"method":"exit"})" "\n");
    // Ended but not yet reaped counts as ended.
    EXPECT_TRUE(wait_for_children_named(name, 30s));
    EXPECT_TRUE(component.child.process->try_reap());
}

}  // namespace
}  // namespace vexa::platform
