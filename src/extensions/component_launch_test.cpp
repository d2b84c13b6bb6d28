/*
 * Exercises launch_component end to end through LaunchRig. The cases cover the descriptor and file
 * checks that refuse before the running component is touched, the start message and session text,
 * what the child inherits, ready-line timing, the stopping of earlier or concurrent components,
 * and failed spawns or thread starts. Most tests launch once and keep rig.active() as the running
 * component. They then launch again and compare the slot and that component's exited flag.
 * Injected services (spawn, start_thread, main_window) replace the platform steps, so that a
 * single step can fail or be held at a latch.
 */
#include "extensions/component_launch.hpp"

#include <fcntl.h>

#include <cmath>
#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "extensions/testing/launch_rig.hpp"
#include "platform/test_files.hpp"

namespace vexa::extensions {
namespace {

using nlohmann::json;
using testing::LaunchRig;
using namespace std::chrono_literals;

// The session text of a successful launch, or an empty string for a failed one, so callers can
// pass either result without checking it first.
std::string session_of(const std::expected<json, std::string>& launched) {
    return launched ? launched->value("session", "") : "";
}

// The pid the child reported in its start report for `session`, or 0 when the rig has no report
// for it.
pid_t pid_of(LaunchRig& rig, const std::string& session) {
    const auto report = rig.start_report(session);
    return report ? report->value("pid", 0) : 0;
}

// Every refusal before the old component is stopped: the running one stays as it was.
struct Refusal {
    // Printed by SCOPED_TRACE, so a failing case can be told apart from the others in the table.
    const char* name;
    // Alters a copy of the rig's descriptor, never the rig's own, so each case starts from the
    // valid descriptor.
    std::function<void(download::Descriptor&)> descriptor;
    // Alters the installed executable on disk; the loop restores its bytes after every case.
    std::function<void(const std::filesystem::path&)> file;
    std::string_view text;
};

// The table pins the size bound at 200 MiB, which is 200 × 1024 × 1024 = 209715200. One byte more
// is refused as an invalid descriptor. Exactly 209715200 passes the descriptor rule and then fails
// the file check, because the real file is not that size.
TEST(ComponentLaunchTest, RefusedDescriptorsAndFilesLeaveTheRunningComponentAlone) {
    auto none = [](auto&) {};
    auto nothing = [](const std::filesystem::path&) {};
    auto append_byte = [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << 'x'; };
    auto drop_byte = [](const std::filesystem::path& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 1); };
    // Changes one bit at offset 1000, so the size still matches and only the SHA-256 check can
    // catch it; this assumes the executable is longer than 1000 bytes.
    auto flip_byte = [](const std::filesystem::path& p) {
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(1000);
        const char c = static_cast<char>(f.get());
        f.seekp(1000);
        f.put(static_cast<char>(c ^ 1));
    };
    // Replaces the file with an empty directory of the same name, which the launch must refuse as
    // not installed.
    auto folder = [](const std::filesystem::path& p) {
        std::filesystem::remove(p);
        std::filesystem::create_directory(p);
    };
    auto missing = [](const std::filesystem::path& p) { std::filesystem::remove(p); };
    const std::vector<Refusal> refusals = {
        {"size 0", [](auto& d) { d.size = 0; }, nothing, component_text::descriptor_invalid},
        {"size over 200 MiB", [](auto& d) { d.size = 209715201; }, nothing, component_text::descriptor_invalid},
        {"size of 200 MiB passes the rule", [](auto& d) { d.size = 209715200; }, nothing, component_text::not_installed},
        {"upper-case sha256", [](auto& d) { d.sha256[0] = 'A', d.sha256[1] = 'B'; }, nothing, component_text::descriptor_invalid},
        {"63-character sha256", [](auto& d) { d.sha256.pop_back(); }, nothing, component_text::descriptor_invalid},
        {"65-character sha256", [](auto& d) { d.sha256 += "0"; }, nothing, component_text::descriptor_invalid},
        {"upper-case kind", [](auto& d) { d.kind = "EXE"; }, nothing, component_text::descriptor_invalid},
        {"api 2", [](auto& d) { d.api = 2; }, nothing, component_text::descriptor_invalid},
        {"one byte longer", none, append_byte, component_text::not_installed},
        {"one byte shorter", none, drop_byte, component_text::not_installed},
        {"one byte changed", none, flip_byte, component_text::not_installed},
        {"a folder", none, folder, component_text::not_installed},
        {"missing", none, missing, component_text::not_installed},
    };

    // A first launch that succeeds gives every refusal a running component that must survive it.
    LaunchRig rig;
    ASSERT_TRUE(rig.launch());
    const auto running = rig.active();
    // Kept so that each case can put back the exact executable the later cases and the final call
    // depend on.
    const auto original = testing::file_bytes(rig.executable());
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        auto descriptor = rig.descriptor;
        refusal.descriptor(descriptor);
        refusal.file(rig.executable());
        EXPECT_EQ(launch_component(rig.slot, rig.services, descriptor), std::unexpected(std::string(refusal.text)));
        EXPECT_EQ(rig.active(), running);
        // A refused launch must not have stopped the old component, so its exited flag stays
        // false.
        EXPECT_FALSE(running->exited.load());
        // remove_all rather than remove, because the folder case left a directory where the file
        // was.
        std::filesystem::remove_all(rig.executable());
        std::ofstream(rig.executable(), std::ios::binary).write(reinterpret_cast<const char*>(original.data()),
                                                                static_cast<std::streamsize>(original.size()));
    }
    // After thirteen refused launches the original component still answers a call.
    EXPECT_EQ(rig.call("echo", {1}).value().value("args", json()), json{1});
}

TEST(ComponentLaunchTest, AFifoInPlaceOfTheExecutableIsRefusedWithoutWaitingAndKeepsTheRunningComponent) {
    LaunchRig rig;
    ASSERT_TRUE(rig.launch());
    const auto running = rig.active();
    std::filesystem::remove(rig.executable());
    // by_itself is false when the launch only returned after a writer opened the FIFO, as the
    // assertion's message says; a launch that opened the FIFO for reading would block until such a
    // writer came.
    const auto [by_itself, launched] = platform::beside_a_fifo(rig.executable(), [&] { return rig.launch(); });
    EXPECT_TRUE(by_itself) << "the launch waited for a writer on the FIFO";
    EXPECT_EQ(launched, std::unexpected(std::string(component_text::not_installed)));
    EXPECT_EQ(rig.active(), running);
    EXPECT_FALSE(running->exited.load());
}

TEST(ComponentLaunchTest, TheStartMessageNamesTheDataFolderTheWindowAndItsScale) {
    struct Case {
        std::optional<double> scale;
        json sent;
    };
    // A scale of 1.25 is sent as is, no scale is sent as 1.0, and NaN and infinity are sent as
    // null, because JSON has no numbers for them.
    for (const auto& [scale, sent] : std::vector<Case>{{1.25, 1.25}, {std::nullopt, 1.0}, {NAN, nullptr}, {INFINITY, nullptr}}) {
        LaunchRig rig;
        rig.window->scale = scale;
        // This id must come back as the message's "parent" member.
        rig.window->window_id = 0x4200011;
        const auto launched = rig.launch();
        ASSERT_TRUE(launched) << launched.error();
        EXPECT_EQ(launched->value("ready", false), true);
        const std::string session = session_of(launched);
        EXPECT_FALSE(session.empty());
        // The session is written in decimal digits only, with no sign or separators.
        EXPECT_EQ(session.find_first_not_of("0123456789"), std::string::npos);
        const auto report = rig.start_report(session);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["message"],
                  (json{{"directory", rig.data_folder().string()}, {"parent", 0x4200011}, {"scale", sent}}));
    }
}

// Bytes are read least significant first: {1,0,…} gives 1, a top byte of 0x80 gives 2^63 =
// 9223372036854775808, and eight 0xff bytes give 2^64 − 1.
TEST(ComponentLaunchTest, TheSessionIsTheDecimalOfEightRandomBytesReadLittleEndian) {
    const std::uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const std::uint8_t high[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    const std::uint8_t all[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(session_text(one), "1");
    EXPECT_EQ(session_text(high), "9223372036854775808");
    EXPECT_EQ(session_text(all), "18446744073709551615");
}

// The running component is stopped before the window is looked at. A launch that fails for want of
// a window therefore still leaves the slot empty and the first component exited.
TEST(ComponentLaunchTest, WithoutAUsableWindowTheLaunchFailsAfterStoppingTheRunningComponent) {
    LaunchRig rig;
    ASSERT_TRUE(rig.launch());
    const auto first = rig.active();
    rig.window->window_id.reset();
    EXPECT_EQ(rig.launch(), std::unexpected(std::string(component_text::window_unavailable)));
    EXPECT_TRUE(first->exited.load());
    EXPECT_EQ(rig.active(), nullptr);

    // With no window at all, the text is window_closed rather than window_unavailable.
    rig.window_present = false;
    EXPECT_EQ(rig.launch(), std::unexpected(std::string(component_text::window_closed)));
}

// Of the nine variables, only DISPLAY, HOME, TMP and XDG_RUNTIME_DIR reach the child; PATH,
// LD_PRELOAD, LD_LIBRARY_PATH, VEXA_ROOM_CONFIG_DIR and SSH_AUTH_SOCK are dropped.
TEST(ComponentLaunchTest, TheChildSeesOnlyTheListedVariablesAndTheStandardDescriptors) {
    LaunchRig rig;
    rig.env = {{"PATH", "/usr/bin"},        {"LD_PRELOAD", "/tmp/evil.so"}, {"LD_LIBRARY_PATH", "/tmp"},
               {"VEXA_ROOM_CONFIG_DIR", "/c"}, {"HOME", "/home/tester"},    {"DISPLAY", ":7"},
               {"TMP", "/tmp/t"},            {"XDG_RUNTIME_DIR", "/run/u"}, {"SSH_AUTH_SOCK", "/run/agent"}};
    const int leaky = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_TRUE(rig.launch());
    ::close(leaky);
    EXPECT_EQ(rig.call("env"),
              (json{{"DISPLAY", ":7"}, {"HOME", "/home/tester"}, {"TMP", "/tmp/t"}, {"XDG_RUNTIME_DIR", "/run/u"}}));
    // The descriptor opened above without close-on-exec must not show up in the child, which holds
    // only 0, 1 and 2.
    EXPECT_EQ(rig.call("fds"), (json{0, 1, 2}));
}

TEST(ComponentLaunchTest, AComponentThatExitsAtOnceFailsWithoutWaitingForTheLimit) {
    // With a ready limit of 600 s, a result within 60 s can only come from the reader giving up
    // its end of the ready signal when the child's output ends.
    LaunchRig rig({.ready = 600s, .call = 120s});
    rig.behave({{"ready", "exit"}});
    auto launched = std::async(std::launch::async, [&] { return rig.launch(); });
    ASSERT_EQ(launched.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(launched.get(), std::unexpected(std::string(component_text::not_ready)));
    // Its output ended on its own: the page hears of it.
    EXPECT_TRUE(rig.events.wait_for([](const json& e) { return e.value("type", "") == "nativeFailure"; }, 30s));
    EXPECT_EQ(rig.active(), nullptr);
}

// Records the pid of every child the launch starts.
void record_children(LaunchRig& rig, std::vector<pid_t>& started) {
    // Wraps the real spawn_child and records the pid only when the spawn succeeds.
    rig.services->spawn = [&started](const platform::ChildSpec& spec) {
        auto child = platform::spawn_child(spec);
        if (child) started.push_back(child->process->pid());
        return child;
    };
}

// Each of these ready behaviours leaves the test child without a valid ready line, so the 300 ms
// limit runs out. The launch must then kill the child itself. No nativeFailure follows, because
// the host stopped the child.
TEST(ComponentLaunchTest, AComponentThatIsNotReadyAtTheLimitIsStopped) {
    // A machine slow enough to start the child after the limit passes the test without showing
    // what these ready lines do; the line handler's own test shows that.
    for (const char* ready : {"api2", "api1.0", "never"}) {
        SCOPED_TRACE(ready);
        LaunchRig rig({.ready = 300ms, .call = 120s});
        std::vector<pid_t> started;
        record_children(rig, started);
        rig.behave({{"ready", ready}});
        EXPECT_EQ(rig.launch(), std::unexpected(std::string(component_text::not_ready)));
        ASSERT_EQ(started.size(), 1u);
        EXPECT_FALSE(platform::process_alive(started[0]));
        EXPECT_EQ(rig.active(), nullptr);
        EXPECT_TRUE(rig.events.of_type("nativeFailure").empty());
    }
}

// A second launch stops the first component before it starts its own. That stop is the host's, so
// the first session never gets a nativeFailure event.
TEST(ComponentLaunchTest, ANewLaunchStopsThePreviousComponentBeforeStartingItsOwn) {
    LaunchRig rig;
    const auto first = rig.launch();
    ASSERT_TRUE(first);
    const pid_t first_pid = pid_of(rig, session_of(first));
    const auto second = rig.launch();
    ASSERT_TRUE(second);
    EXPECT_NE(session_of(first), session_of(second));
    EXPECT_FALSE(platform::process_alive(first_pid));
    EXPECT_EQ(rig.active()->session, session_of(second));
    EXPECT_TRUE(rig.of_session("nativeFailure", session_of(first)).empty());
}

TEST(ComponentLaunchTest, OfTwoLaunchesAtOnceOnlyTheStoredComponentKeepsRunning) {
    LaunchRig rig;
    // Both pass the stop of the running component before either stores its own.
    std::latch both_past_the_stop(2);
    rig.services->main_window = [&]() -> std::shared_ptr<platform::WebWindow> {
        both_past_the_stop.arrive_and_wait();
        return rig.window;
    };
    auto a = std::async(std::launch::async, [&] { return rig.launch(); });
    auto b = std::async(std::launch::async, [&] { return rig.launch(); });
    const auto first = a.get();
    const auto second = b.get();
    ASSERT_TRUE(first && second);
    const pid_t pids[] = {pid_of(rig, session_of(first)), pid_of(rig, session_of(second))};
    const std::string kept = rig.active()->session;
    // The component that lost the race may be stopped a little later, so the count is polled until
    // exactly one of the two pids is alive.
    EXPECT_TRUE(platform::eventually([&] {
        return platform::process_alive(pids[0]) + platform::process_alive(pids[1]) == 1;
    }));
    EXPECT_TRUE(platform::process_alive(pid_of(rig, kept)));
}

TEST(ComponentLaunchTest, AChildWhoseThreadsCannotStartIsKilled) {
    // A refused value of 1 refuses the first thread start (the reader) and 2 refuses the second
    // (the writer); either way the child is killed and the launch reports launch_failed.
    for (const int refused : {1, 2}) {
        SCOPED_TRACE(refused == 1 ? "reader" : "writer");
        LaunchRig rig;
        std::vector<pid_t> started;
        record_children(rig, started);
        int asked = 0;
        rig.services->start_thread = [&](std::function<void()> body) {
            if (++asked == refused) return false;
            return start_detached_thread(std::move(body));
        };
        EXPECT_EQ(rig.launch(), std::unexpected(std::string(component_text::launch_failed)));
        ASSERT_EQ(started.size(), 1u);
        EXPECT_FALSE(platform::process_alive(started[0]));
        EXPECT_EQ(rig.active(), nullptr);
        EXPECT_TRUE(rig.events.of_type("nativeFailure").empty());
    }
}

TEST(ComponentLaunchTest, AChildThatCannotStartGivesTheStartText) {
    LaunchRig rig;
    // The spawn's own error text is not passed on; the launch answers with start_failed instead.
    rig.services->spawn = [](const platform::ChildSpec&) -> std::expected<platform::SpawnedChild, std::string> {
        return std::unexpected(std::string("posix_spawn: Permission denied"));
    };
    EXPECT_EQ(rig.launch(), std::unexpected(std::string(component_text::start_failed)));
}

// Lines the child writes before its ready line are still handled. The native event arrives with
// its forged componentSession replaced by the real session, and the send line queues no frame on
// the routes.
TEST(ComponentLaunchTest, EventsBeforeTheReadyLineReachThePageButItsFramesGoNowhere) {
    LaunchRig rig;
    rig.behave({{"before",
                 {R"({"event":"native","value":{"type":"early","componentSession":"forged"}})",
                  R"({"at":0,"event":"send","packet":"AAAA"})"}}});
    const auto launched = rig.launch();
    ASSERT_TRUE(launched);
    const auto early = rig.events.of_type("early");
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0], (json{{"componentSession", session_of(launched)}, {"type", "early"}}));
    EXPECT_TRUE(rig.routes.queued.empty());
}

}  // namespace
}  // namespace vexa::extensions
