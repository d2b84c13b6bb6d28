/*
 * Tests read_scope against a table of accepted and refused scopes. It then tests extension_call
 * against an idle component, covering refusals and a channel closed unanswered, and against a
 * component launched through LaunchRig. Those cases cover answers, ids, timeouts, the pending-call
 * limit, stopping, and a component ending mid-call. The expected refusals are written out as
 * literal texts.
 */
#include "extensions/component_calls.hpp"

#include <gtest/gtest.h>

#include "extensions/testing/launch_rig.hpp"

namespace vexa::extensions {
namespace {

using nlohmann::json;
using testing::IdleComponent;
using testing::LaunchRig;
using namespace std::chrono_literals;

// Thirty-two lower-case hex characters each; the same room written in upper case is refused below.
const std::string ROOM = "0123456789abcdef0123456789abcdef";
const std::string ALICE = "a0000000000000000000000000000001";
const std::string BOB = "b0000000000000000000000000000002";

CallOutcome refused(std::string_view text) { return std::unexpected(std::string(text)); }

TEST(ComponentScopeTest, TheScopeIsReadWithEveryRuleAndText) {
    json sixty_four = json::array();
    // Each id is 30 zeros plus a two-digit number (i=7 gives "...07", 32 characters), giving 64
    // distinct valid ids; this is accepted, while sixty_five is refused.
    for (int i = 0; i < 64; ++i) sixty_four.push_back(std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i));
    json sixty_five = sixty_four;
    sixty_five.push_back(ALICE);
    struct Case {
        json scope;
        std::expected<ComponentScope, std::string> read;
    };
    auto scope = [](std::string room, std::set<std::string, std::less<>> members) { return ComponentScope{room, members}; };
    // Extra keys such as selfId are ignored, and an empty roomId is accepted alongside 64 members.
    const std::vector<Case> cases = {
        {{{"roomId", ROOM}, {"members", {ALICE, BOB, ALICE}}, {"selfId", ALICE}}, scope(ROOM, {ALICE, BOB})},
        {{{"roomId", 42}, {"members", json::array()}}, scope("", {})},
        {{{"members", {ALICE}}}, scope("", {ALICE})},
        {{{"roomId", ""}, {"members", sixty_four}}, scope("", std::set<std::string, std::less<>>(sixty_four.begin(), sixty_four.end()))},
        {{{"roomId", ROOM}}, std::unexpected("成员无效")},
        {{{"roomId", ROOM}, {"members", "a,b"}}, std::unexpected("成员无效")},
        {json::array(), std::unexpected("成员无效")},
        {nullptr, std::unexpected("成员无效")},
        {{{"roomId", "0123456789ABCDEF0123456789ABCDEF"}, {"members", json::array()}}, std::unexpected("房间作用域无效")},
        {{{"roomId", "room"}, {"members", json::array()}}, std::unexpected("房间作用域无效")},
        {{{"roomId", ROOM}, {"members", sixty_five}}, std::unexpected("房间作用域无效")},
        {{{"roomId", ROOM}, {"members", {ALICE, "A0000000000000000000000000000001"}}}, std::unexpected("成员标识无效")},
        {{{"roomId", ROOM}, {"members", {ALICE, 7}}}, std::unexpected("成员标识无效")},
    };
    for (const auto& c : cases) {
        const auto read = read_scope(c.scope);
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.scope.dump();
        if (read) {
            EXPECT_EQ(read->room_id, c.read->room_id) << c.scope.dump();
            EXPECT_EQ(read->members, c.read->members) << c.scope.dump();
        } else {
            EXPECT_EQ(read.error(), c.read.error()) << c.scope.dump();
        }
    }
}

TEST(ComponentCallTest, RefusalsBeforeTheCallInTheirOrder) {
    download::ComponentSlot slot{"/unused"};
    EXPECT_EQ(testing::call_component(slot, {{"method", "echo"}}), refused("原生组件尚未启动"));

    IdleComponent idle;
    slot.active.component = idle.component;
    const json scope{{"roomId", ROOM}, {"members", {ALICE}}};
    struct Case {
        json request;
        CallOutcome answer;
    };
    // The cases run in order: the hidden-method case stores ROOM and ALICE, then the bad-member
    // case is refused before storing, which the checks below rely on.
    const std::vector<Case> cases = {
        {json::array({"echo"}), refused("组件方法无效")},
        {"echo", refused("组件方法无效")},
        {{{"method", 7}}, refused("组件方法无效")},
        {{{"method", "hidden"}, {"scope", scope}}, refused("未公开的组件接口")},
        {{{"method", "echo"}, {"scope", {{"members", {"nope"}}}}}, refused("成员标识无效")},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::call_component(slot, c.request), c.answer) << c.request.dump();
    // The refused method still moved the scope; the refused scope did not.
    EXPECT_EQ(idle.component->scope.room_id, ROOM);
    EXPECT_EQ(idle.component->scope.members, (std::set<std::string, std::less<>>{ALICE}));
    // None of them reached the component or used up an id.
    EXPECT_TRUE(idle.drain().empty());
    // Ids start at 1 and none moved, since every refusal here comes before the id is taken.
    EXPECT_EQ(idle.component->next_call_id.load(), 1u);
}

TEST(ComponentCallTest, CallsCarryTheirIdsArgsAndScopeAndGetTheComponentsAnswer) {
    LaunchRig rig;
    ASSERT_TRUE(rig.launch());
    const json scope{{"roomId", ROOM}, {"members", {ALICE, BOB}}, {"selfId", ALICE}, {"viewport", {{"w", 300}}}};
    EXPECT_EQ(testing::call_component(rig.slot, {{"method", "echo"}, {"args", {1, "two"}}, {"scope", scope}}),
              CallOutcome(json{{"args", {1, "two"}}, {"id", 1}, {"scope", scope}}));
    // Without "scope" the stored one stays and the component sees null; without "args" as well.
    EXPECT_EQ(testing::call_component(rig.slot, {{"method", "echo"}}),
              CallOutcome(json{{"args", nullptr}, {"id", 2}, {"scope", nullptr}}));
    EXPECT_EQ(rig.active()->scope.members.size(), 2u);
    EXPECT_EQ(rig.call("fail", {"这个不行"}), refused("这个不行"));
    EXPECT_EQ(rig.call("errorValue", {42}), CallOutcome(json()));
    EXPECT_TRUE(rig.active()->pending_calls.empty());
}

TEST(ComponentCallTest, ACallWithoutAnAnswerInTimeFailsAndLeavesNothingWaiting) {
    // The short call limit makes both calls time out quickly, and the long ready limit leaves the
    // launch unaffected.
    LaunchRig rig({.ready = 120s, .call = 300ms});
    ASSERT_TRUE(rig.launch());
    EXPECT_EQ(rig.call("never"), refused("原生组件响应超时"));
    EXPECT_EQ(rig.call("late", {900}), refused("原生组件响应超时"));
    EXPECT_TRUE(rig.active()->pending_calls.empty());
    // Each timed-out call used its id.
    EXPECT_EQ(rig.active()->next_call_id.load(), 3u);
    EXPECT_TRUE(rig.events.of_type("nativeFailure").empty());
}

TEST(ComponentCallTest, OneHundredTwentyEightCallsMayWaitAndAStopFailsEachOnce) {
    LaunchRig rig;
    ASSERT_TRUE(rig.launch());
    const auto component = rig.active();
    boost::asio::io_context io;
    std::vector<std::future<CallOutcome>> waiting;
    // MAX_PENDING_CALLS calls that are never answered fill the table; they run on the io_context
    // started by the thread below.
    for (std::size_t i = 0; i < MAX_PENDING_CALLS; ++i)
        waiting.push_back(boost::asio::co_spawn(io, extension_call(rig.slot, {{"method", "never"}}), boost::asio::use_future));
    std::thread runtime([&] { io.run(); });
    // Waits until every spawned call has registered, so the next call finds the table full.
    ASSERT_TRUE(platform::eventually([&] {
        std::lock_guard lock(component->pending_mutex);
        return component->pending_calls.size() == MAX_PENDING_CALLS;
    }));
    EXPECT_EQ(rig.call("echo"), refused("原生组件繁忙"));
    // Ids 1 to 128 went to the waiting calls and 129 to the refused one, so the counter stands at
    // 130.
    EXPECT_EQ(component->next_call_id.load(), MAX_PENDING_CALLS + 2);  // the refused call used one up

    // Stopping ends each waiting call once with the stopped text; io.run then has no work left and
    // the thread can be joined.
    stop_active_component(rig.slot);
    runtime.join();
    for (auto& call : waiting) EXPECT_EQ(call.get(), refused("原生组件已停止"));
    EXPECT_TRUE(component->pending_calls.empty());
    EXPECT_TRUE(rig.events.of_type("nativeFailure").empty());
}

TEST(ComponentCallTest, AComponentThatEndsDuringACallFailsItOnceAndTellsThePageOnce) {
    struct Case {
        const char* method;
        json args;
    };
    for (const auto& [method, args] : std::vector<Case>{{"exit", {3}}, {"closeOutput", json::array()}}) {
        SCOPED_TRACE(method);
        LaunchRig rig;
        const auto launched = rig.launch();
        ASSERT_TRUE(launched);
        const std::string session = launched->at("session");
        EXPECT_EQ(rig.call(method, args), refused("原生组件已退出"));
        // The failure event can arrive after the call's answer, so it is awaited for up to 30 s.
        EXPECT_TRUE(rig.events.wait_for([](const json& e) { return e.value("type", "") == "nativeFailure"; }, 30s));
        EXPECT_TRUE(rig.active()->pending_calls.empty());
        // Still in the slot, but ended: a call cannot be sent.
        EXPECT_EQ(rig.call("echo"), refused("原生组件发送失败"));
        stop_active_component(rig.slot);
        // Counted after the stop, so stopping must not add a second failure event for the same
        // session.
        EXPECT_EQ(rig.of_session("nativeFailure", session).size(), 1u);
    }
}

TEST(ComponentCallTest, AChannelThatClosesUnansweredEndsTheCall) {
    IdleComponent idle;
    download::ComponentSlot slot{"/unused"};
    slot.active.component = idle.component;
    boost::asio::io_context io;
    auto call = boost::asio::co_spawn(io, extension_call(slot, {{"method", "echo"}}), boost::asio::use_future);
    // Runs one handler at a time until the call's message reaches the idle component, by which
    // point the call has registered and is waiting.
    while (idle.drain().empty() && io.run_one()) {
    }  // the call was queued for the component and waits
    {
        std::lock_guard lock(idle.component->pending_mutex);
        ASSERT_EQ(idle.component->pending_calls.size(), 1u);
        // Erasing destroys the unsent ChannelReply, and its destructor closes the channel.
        idle.component->pending_calls.clear();  // its sending end goes without an answer
    }
    io.run();
    EXPECT_EQ(call.get(), refused("原生组件已结束"));
}

}  // namespace
}  // namespace vexa::extensions
