/*
 * Tests the reader side at three levels. ComponentLineReader runs over a real pipe,
 * handle_component_line is fed directly through Feed over an IdleComponent and a ServiceRig, and
 * full launches through LaunchRig cover line limits, ends of output, stops and the writer's
 * waiting on a full pipe. The ComponentWindowTest cases call notify_component_window on a slot
 * that holds an idle component. They read back its drained queue to check which foreground and
 * scale notices are sent and remembered.
 */
#include "extensions/component_output.hpp"

#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "extensions/testing/launch_rig.hpp"
#include "platform/child_pipe.hpp"

namespace vexa::extensions {
namespace {

using nlohmann::json;
using testing::IdleComponent;
using testing::LaunchRig;
using testing::ServiceRig;
using namespace std::chrono_literals;

// Every line the reader gives for `input` written into a pipe, then "<end>".
std::vector<std::string> lines_of(const std::string& input, std::size_t limit) {
    // The input is written from another thread because writing it on this one could block once the
    // pipe buffer is full, before the reader drains it.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    platform::UniqueFd reading(ends[0]);
    auto writer = std::async(std::launch::async, [fd = platform::UniqueFd(ends[1]), &input]() mutable {
        platform::write_all(fd.get(), input);
        // Closing the write end makes the reader's next read return 0, which is the end of the
        // output.
        fd.reset();  // the end of the output
    });
    ComponentLineReader reader(reading.get(), limit);
    std::vector<std::string> out;
    while (auto line = reader.next()) out.push_back(*line);
    // This marker separates an empty last line from no line at all in the expectations.
    out.push_back("<end>");
    return out;
}

TEST(ComponentLineReaderTest, SplitsAtLineFeedsWithinTheLimit) {
    struct Case {
        std::string input;
        std::size_t limit;
        std::vector<std::string> lines;
    };
    // 20000 bytes take three reads of the 8192-byte buffer; a limit of 20001 is exactly the line
    // plus its line feed.
    const std::string long_line(20000, 'x');  // across several reads of the 8 KiB buffer
    const std::vector<Case> cases = {
        {"a\nb\n", 100, {"a", "b", "<end>"}},
        {"a\nlast", 100, {"a", "last", "<end>"}},
        {"", 100, {"<end>"}},
        {"\n\n", 100, {"", "", "<end>"}},
        {"1234567\nnext\n", 8, {"1234567", "next", "<end>"}},  // 8 bytes with the line feed
        {"12345678\nnext\n", 8, {"<end>"}},                     // 9: the reader stops there
        {"12345678", 8, {"12345678", "<end>"}},                 // the last line needs no line feed
        {"123456789", 8, {"<end>"}},
        {long_line + "\n" + long_line, 20001, {long_line, long_line, "<end>"}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(c.input, c.limit), c.lines) << c.input.substr(0, 20);
}

// Records what one call was answered with.
struct RecordedReply final : ReplySender {
    // Shared so that the test still sees the outcome after pending_calls has dropped the reply.
    std::shared_ptr<std::optional<CallOutcome>> outcome = std::make_shared<std::optional<CallOutcome>>();
    void send(CallOutcome given) override { *outcome = std::move(given); }
};

// One reader over an idle component, fed line by line.
struct Feed {
    ServiceRig rig;
    IdleComponent idle;
    ReadySignal ready;
    // Declared before `reader`, which keeps a reference to it; members are built in declaration
    // order.
    std::weak_ptr<ComponentServices> services = rig.services;
    ReaderState reader{*idle.component, ready, services};

    bool line(std::string_view text) { return handle_component_line(text, reader); }
    std::shared_ptr<std::optional<CallOutcome>> wait_for_call(std::uint64_t id) {
        auto reply = std::make_unique<RecordedReply>();
        auto outcome = reply->outcome;
        // The call is put into pending_calls directly, as a call waiting for its answer would be.
        idle.component->pending_calls.emplace(id, std::move(reply));
        return outcome;
    }
    std::set<std::string, std::less<>> types() { return idle.component->subscribed_types; }
};

TEST(ComponentLineTest, NativeEventsReachThePageWithTheHostsSession) {
    struct Case {
        const char* line;
        std::vector<json> pushed;
    };
    // "12345" is the idle component's session, which replaces any session the line names. Values
    // that are not objects, other event names, lines that are not objects and reserved types push
    // nothing.
    const std::vector<Case> cases = {
        {R"({"event":"native","value":{"type":"score","n":1}})", {{{"componentSession", "12345"}, {"n", 1}, {"type", "score"}}}},
        {R"({"event":"native","value":{"type":"x","componentSession":"999"}})", {{{"componentSession", "12345"}, {"type", "x"}}}},
        {R"({"event":"native","value":{}})", {{{"componentSession", "12345"}}}},
        {R"({"event":"native","value":[1]})", {}},
        {R"({"event":"native","value":"text"})", {}},
        {R"({"event":"native"})", {}},
        {R"({"event":"other","value":{"type":"x"}})", {}},
        {R"([{"event":"native","value":{"type":"x"}}])", {}},
        // The link's, the direct path's and the downloads' own events cannot be forged.
        {R"({"event":"native","value":{"type":"packet","data":"AAAA"}})", {}},
        {R"({"event":"native","value":{"type":"closed","reason":"x"}})", {}},
        {R"({"event":"native","value":{"type":"status","message":"x"}})", {}},
        {R"({"event":"native","value":{"type":"peer"}})", {}},
        {R"({"event":"native","value":{"type":"peerPacket"}})", {}},
        {R"({"event":"native","value":{"type":"pluginDownload"}})", {}},
        // Names the page routes to the plugin stay the component's to use.
        {R"({"event":"native","value":{"type":"networkChanged"}})", {{{"componentSession", "12345"}, {"type", "networkChanged"}}}},
    };
    for (const auto& c : cases) {
        Feed feed;
        EXPECT_TRUE(feed.line(c.line)) << c.line;
        EXPECT_EQ(feed.rig.events.events(), c.pushed) << c.line;
    }
}

TEST(ComponentLineTest, SubscriptionsReplaceTheSetWithinTheirLimits) {
    const std::string longest(40, 't');
    const std::string too_long(41, 't');
    json seventeen = json::array();
    for (int i = 0; i < 17; ++i) seventeen.push_back("t" + std::to_string(i));
    struct Case {
        json types;
        std::set<std::string, std::less<>> kept;
    };
    // Duplicates collapse and the empty string is kept. A 41-byte string and a number are dropped
    // while 40 bytes is kept. An empty array clears the set. Seventeen entries or a bare string
    // leave "before" in place.
    const std::vector<Case> cases = {
        {{"move", "chat", "move", ""}, {"", "chat", "move"}},
        {{"move", too_long, longest, 7}, {"move", longest}},
        {json::array(), {}},
        {seventeen, {"before"}},
        {"move", {"before"}},
    };
    for (const auto& c : cases) {
        Feed feed;
        feed.idle.component->subscribed_types = {"before"};
        EXPECT_TRUE(feed.line(json{{"event", "subscribe"}, {"types", c.types}}.dump()));
        EXPECT_EQ(feed.types(), c.kept) << c.types.dump();
    }
}

// A reply to 7 finds no waiting call. "4" and 4.0 are not whole-number ids, so those lines fall
// through to event handling and do nothing. Call 3 gets null because its error is not a string.
// Call 4 gets its string error over its value. Only call 5's first reply counts.
TEST(ComponentLineTest, RepliesAnswerTheirWaitingCallOnly) {
    Feed feed;
    const auto three = feed.wait_for_call(3);
    const auto four = feed.wait_for_call(4);
    const auto five = feed.wait_for_call(5);
    EXPECT_TRUE(feed.line(R"({"reply":7,"value":1})"));  // nobody waits for 7
    EXPECT_TRUE(feed.line(R"({"reply":"4","value":1})"));  // not a reply
    EXPECT_TRUE(feed.line(R"({"reply":4.0,"value":1})"));
    EXPECT_TRUE(feed.line(R"({"reply":3,"error":42})"));
    EXPECT_TRUE(feed.line(R"({"reply":4,"error":"refused","value":1})"));
    EXPECT_TRUE(feed.line(R"({"reply":5,"value":{"a":[1,2]},"event":"native"})"));
    EXPECT_TRUE(feed.line(R"({"reply":5,"value":"again"})"));
    EXPECT_EQ(*three, CallOutcome(json()));
    EXPECT_EQ(*four, CallOutcome(std::unexpected(std::string("refused"))));
    EXPECT_EQ(*five, CallOutcome(json{{"a", {1, 2}}}));
    EXPECT_TRUE(feed.idle.component->pending_calls.empty());
    EXPECT_TRUE(feed.rig.events.events().empty());  // a reply line is never an event
}

TEST(ComponentLineTest, OnlyTheFirstReadyLineWithTheIntegerApiOneSignals) {
    struct Case {
        std::vector<const char*> lines;
        bool signalled;
    };
    // In the last case the api 2 line is ignored and the later api 1 line signals, whatever the
    // member order.
    const std::vector<Case> cases = {
        {{R"({"event":"ready","api":1})"}, true},
        {{R"({"event":"ready","api":2})"}, false},
        {{R"({"event":"ready","api":1.0})"}, false},
        {{R"({"event":"ready","api":"1"})"}, false},
        {{R"({"event":"ready"})"}, false},
        {{R"({"event":"ready","api":2})", R"({"api":1,"event":"ready"})"}, true},
    };
    for (const auto& c : cases) {
        Feed feed;
        for (const auto* line : c.lines) EXPECT_TRUE(feed.line(line));
        EXPECT_EQ(feed.ready.wait(0ms), c.signalled) << c.lines.back();
        EXPECT_EQ(feed.reader.signalled, c.signalled);
    }
}

TEST(ComponentLineTest, TheReaderEndsAtLinesItCannotReadAndOnceTheHostStopped) {
    // 129 levels of nesting exceed the limit; 128 levels are still parsed.
    const std::string deep = std::string(MAX_COMPONENT_JSON_DEPTH + 1, '[') + std::string(MAX_COMPONENT_JSON_DEPTH + 1, ']');
    const std::string deepest = std::string(MAX_COMPONENT_JSON_DEPTH, '[') + std::string(MAX_COMPONENT_JSON_DEPTH, ']');
    // Each of these ends the reader: an empty line, text that is not JSON, a cut-off object, too
    // deep a nesting and a string holding invalid UTF-8.
    for (const std::string& line : {std::string(""), std::string("not json"), std::string("{\"event\":"), deep,
                                    std::string("{\"a\":\"\xff\"}")}) {
        Feed feed;
        EXPECT_FALSE(feed.line(line)) << line.substr(0, 20);
    }
    {
        Feed feed;
        EXPECT_TRUE(feed.line(deepest));
        EXPECT_TRUE(feed.line(R"(["[[[[","{{{{"])"));  // brackets in strings do not nest
        // A bare scalar is valid JSON that is not an object, so it is ignored without ending the
        // reader.
        EXPECT_TRUE(feed.line("7"));
    }
    {
        Feed feed;
        feed.idle.component->exited = true;
        // A ready line is still looked at; anything else ends the reader.
        EXPECT_TRUE(feed.line(R"({"event":"ready","api":1})"));
        EXPECT_FALSE(feed.line(R"({"event":"native","value":{"type":"late"}})"));
        EXPECT_TRUE(feed.rig.events.events().empty());
    }
    {
        Feed feed;
        // With the services gone, the reader's weak pointer no longer locks.
        feed.rig.services.reset();  // the application state is gone
        EXPECT_FALSE(feed.line(R"({"event":"native","value":{"type":"late"}})"));
    }
}

// pad asks the test child for an output line of the given length, so 8388608 bytes is read and
// 8388609 ends the reader.
TEST(ComponentProtocolTest, ALineOfExactlyTheLimitIsReadAndOneByteMoreEndsTheComponent) {
    LaunchRig rig;
    const auto launched = rig.launch();
    ASSERT_TRUE(launched);
    const std::string session = launched->at("session");
    EXPECT_EQ(rig.call("pad", {MAX_COMPONENT_LINE}), CallOutcome(true));
    EXPECT_TRUE(rig.of_session("nativeFailure", session).empty());

    // One byte over the limit ends the reader, which fails the waiting pad call with the exited
    // text.
    EXPECT_EQ(rig.call("pad", {MAX_COMPONENT_LINE + 1}), CallOutcome(std::unexpected(std::string(component_text::exited))));
    EXPECT_TRUE(rig.events.wait_for([&](const json& e) { return e.value("type", "") == "nativeFailure"; }, 30s));
    EXPECT_EQ(rig.of_session("nativeFailure", session),
              (std::vector<json>{{{"componentSession", session},
                                  {"message", "原生组件已退出，请离开后重新进入插件"},
                                  {"type", "nativeFailure"}}}));
    // Ended, but still in the slot until it is closed: calls cannot reach it.
    EXPECT_EQ(rig.call("echo"), CallOutcome(std::unexpected(std::string(component_text::send_failed))));
    // Its process may still run (this one ends when the rest of its line finds no reader).
    const pid_t pid = rig.start_report(session)->at("pid");
    stop_active_component(rig.slot);
    EXPECT_FALSE(platform::process_alive(pid));
    // The stop adds no second nativeFailure because exited was already set when the output ended.
    EXPECT_EQ(rig.of_session("nativeFailure", session).size(), 1u);
}

// finish has the child write this line without a line feed and end its output. The bye event must
// come directly before nativeFailure.
TEST(ComponentProtocolTest, TheLastLineWithoutALineFeedIsHandledBeforeTheEnd) {
    LaunchRig rig;
    const auto launched = rig.launch();
    ASSERT_TRUE(launched);
    const std::string session = launched->at("session");
    EXPECT_EQ(rig.call("finish", {R"({"event":"native","value":{"type":"bye"}})"}),
              CallOutcome(std::unexpected(std::string(component_text::exited))));
    EXPECT_TRUE(rig.events.wait_for([&](const json& e) { return e.value("type", "") == "nativeFailure"; }, 30s));
    const auto events = rig.events.events();
    const auto bye = std::find(events.begin(), events.end(), json{{"componentSession", session}, {"type", "bye"}});
    ASSERT_NE(bye, events.end());
    EXPECT_EQ(std::find_if(bye, events.end(), [](const json& e) { return e.value("type", "") == "nativeFailure"; }) - bye, 1);
}

// A child that ignores shutdown is killed after the stop grace, together with a grandchild in its
// group. The stop sets exited itself, so no failure reaches the page.
TEST(ComponentProtocolTest, ACloseStopsAComponentThatIgnoresShutdownWithItsGrandchildrenAndNoFailureEvent) {
    LaunchRig rig;
    rig.behave({{"shutdown", "ignore"}});
    const auto launched = rig.launch();
    ASSERT_TRUE(launched);
    const std::string session = launched->at("session");
    const pid_t pid = rig.start_report(session)->at("pid");
    const pid_t grandchild = rig.call("grandchild").value();
    const auto component = rig.active();

    stop_active_component(rig.slot);
    EXPECT_EQ(rig.active(), nullptr);
    EXPECT_TRUE(component->exited.load());
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_TRUE(platform::eventually([&] { return !platform::process_alive(grandchild); }));
    // The reader has ended (its output is closed) without a word to the page.
    EXPECT_TRUE(platform::eventually([&] { return component.use_count() == 1; }));
    EXPECT_TRUE(rig.of_session("nativeFailure", session).empty());
}

// The pipes a process holds as its standard input and output, as the kernel names them.
std::set<std::string> standard_pipes(pid_t pid) {
    // The kernel names a pipe's link target "pipe:[…]"; only descriptors 0 and 1 are looked at.
    std::set<std::string> out;
    for (const char* fd : {"0", "1"}) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, error);
        if (!error && target.string().starts_with("pipe:")) out.insert(target.string());
    }
    return out;
}

// Whether this process holds an end of any of these pipes.
bool holds_any(const std::set<std::string>& pipes) {
    // Links that cannot be read give an empty path, which is never in the set.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (pipes.contains(std::filesystem::read_symlink(entry.path(), unreadable).string())) return true;
    }
    return false;
}

// A grandchild that ran setsid keeps its own ends of both pipes open. The reader never sees the
// end of output and the writer never gets EPIPE, so only the hang-up descriptor can end them.
TEST(ComponentProtocolTest, AStopLetsGoOfThePipesAGrandchildThatLeftTheGroupStillHolds) {
    // The writer waits either for a line or, when the component no longer reads, for room in the pipe.
    for (const bool full_pipe : {false, true}) {
        SCOPED_TRACE(full_pipe ? "writer waiting for room in the pipe" : "writer waiting for a line");
        LaunchRig rig;
        const auto launched = rig.launch();
        ASSERT_TRUE(launched);
        const std::string session = launched->at("session");
        const pid_t grandchild = rig.call("grandchild", {"setsid"}).value();
        // It outlives the stop by design; the test ends it.
        const std::unique_ptr<const pid_t, void (*)(const pid_t*)> end_grandchild(&grandchild, [](const pid_t* pid) {
            ::kill(*pid, SIGKILL);
        });
        // After setsid the grandchild leads its own group, so the stop's group kill does not reach
        // it.
        ASSERT_TRUE(platform::eventually([&] { return ::getpgid(grandchild) == grandchild; })) << "it left the group";
        const auto pipes = standard_pipes(grandchild);
        ASSERT_EQ(pipes.size(), 2u);
        ASSERT_TRUE(holds_any(pipes));
        const auto component = rig.active();
        // Sending until the queue refuses leaves the writer blocked in poll, waiting for room in a
        // pipe that nobody reads.
        if (full_pipe) {
            ASSERT_EQ(rig.call("stopReading"), CallOutcome(true));
            while (send_to_component(*component, {{"method", "network"}, {"fill", std::string(4096, 'f')}})) {
            }
        }

        stop_active_component(rig.slot);
        // Reader and writer have ended and closed the host's ends, though the grandchild holds the others.
        EXPECT_TRUE(platform::eventually([&] { return component.use_count() == 1; })) << "the reader still runs";
        // The writer's copy of the sender is gone once its use count falls to 1.
        EXPECT_TRUE(platform::eventually([&] { return component->sender.use_count() == 1; })) << "the writer still runs";
        EXPECT_TRUE(platform::eventually([&] { return !holds_any(pipes); }));
        EXPECT_TRUE(platform::process_alive(grandchild));
        EXPECT_TRUE(rig.of_session("nativeFailure", session).empty());
    }
}

TEST(ComponentProtocolTest, AComponentThatStopsReadingFillsItsQueueAndNobodyWaits) {
    LaunchRig rig;
    ASSERT_TRUE(rig.launch());
    EXPECT_EQ(rig.call("stopReading"), CallOutcome(true));
    const auto component = rig.active();
    // The pipe takes what it can; then the queue fills and refuses at once.
    std::size_t taken = 0;
    const std::string filler(4096, 'f');
    while (send_to_component(*component, {{"method", "network"}, {"fill", filler}})) ++taken;
    EXPECT_GE(taken, COMPONENT_QUEUE_CAPACITY);
    EXPECT_FALSE(send_to_component(*component, {{"method", "network"}}));
    const pid_t pid = rig.start_report(component->session)->at("pid");
    stop_active_component(rig.slot);
    EXPECT_FALSE(platform::process_alive(pid));
}

TEST(ComponentWindowTest, TheComponentHearsOnlyChangesOfStateOrOfTheScaleInThousandths) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, double>> notices;
        std::vector<json> heard;
    };
    // The component hears the scale it was given, not the rounded thousandths used for comparison.
    auto heard = [](bool value, json scale) { return json{{"method", "foreground"}, {"scale", scale}, {"value", value}}; };
    // 1.2501 and 1.2509 are both 1250 thousandths, so the second is not sent; 1.2499 is 1249, so
    // both are sent. NaN is sent as null and matches 0.0, both being 0 thousandths. Infinity and
    // 5e6 (5e9 thousandths) both clamp to 4294967295.
    const std::vector<Case> cases = {
        {"first notice", {{false, 1.0}}, {heard(false, 1.0)}},
        {"same thousandth", {{true, 1.2501}, {true, 1.2509}}, {heard(true, 1.2501)}},
        {"other thousandth", {{true, 1.2499}, {true, 1.2501}}, {heard(true, 1.2499), heard(true, 1.2501)}},
        {"state change", {{true, 1.0}, {false, 1.0}, {false, 1.0}}, {heard(true, 1.0), heard(false, 1.0)}},
        {"not a number", {{true, NAN}, {true, 0.0}}, {heard(true, nullptr)}},
        {"infinite", {{true, INFINITY}, {true, 5e6}}, {heard(true, nullptr)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdleComponent idle;
        download::ComponentSlot slot{"/unused"};
        slot.active.component = idle.component;
        for (const auto& [foreground, scale] : c.notices) notify_component_window(slot, foreground, scale);
        EXPECT_EQ(idle.drain(), c.heard);
    }
}

TEST(ComponentWindowTest, ANoticeThatIsNotQueuedIsNotRemembered) {
    IdleComponent idle;
    download::ComponentSlot slot{"/unused"};
    notify_component_window(slot, true, 1.0);  // no component: nothing happens
    slot.active.component = idle.component;
    // Fills the queue until it refuses, so the next notice cannot be queued.
    while (send_to_component(*idle.component, {{"method", "network"}})) {
    }
    notify_component_window(slot, true, 1.0);  // the queue is full
    idle.drain();
    // The notice refused on the full queue was not remembered, so the same notice is sent again.
    notify_component_window(slot, true, 1.0);
    EXPECT_EQ(idle.drain().size(), 1u);

    idle.component->exited = true;
    // An exited component is not notified, and its remembered state stays at foreground 1 and 1000
    // thousandths.
    notify_component_window(slot, false, 2.0);
    EXPECT_TRUE(idle.drain().empty());
    EXPECT_EQ(idle.component->window_state.foreground, 1);
    EXPECT_EQ(idle.component->window_state.scale_milli, 1000u);
}

TEST(ComponentWindowTest, ScalesBecomeWholeThousandthsWithinThirtyTwoBits) {
    // 1.2509 × 1000 = 1250.9, which becomes 1250: the fraction is cut, not rounded. Negative
    // values and NaN give 0. 5e6 gives 5e9, which clamps to 2^32 − 1 = 4294967295, and so does
    // infinity.
    EXPECT_EQ(scale_in_thousandths(1.2509), 1250u);
    EXPECT_EQ(scale_in_thousandths(-1.0), 0u);
    EXPECT_EQ(scale_in_thousandths(NAN), 0u);
    EXPECT_EQ(scale_in_thousandths(5e6), 4294967295u);
    EXPECT_EQ(scale_in_thousandths(INFINITY), 4294967295u);
}

}  // namespace
}  // namespace vexa::extensions
