/*
 * Tests the count of unexpected page process ends and what an end does. The pure counter is driven
 * with explicit instants. The window-event tests go through on_window_event with a fake clock,
 * component, shell and link, and check that the component stops before the reload and that the
 * give-up path exits.
 */
#include "main/page_process.hpp"

#include <gtest/gtest.h>

#include "main/fake_services.hpp"
#include "main/window_events.hpp"

namespace vexa::main {
namespace {

using namespace std::chrono_literals;
using Answer = PageProcessAnswer;

struct EndsCase {
    const char* what;
    std::vector<std::chrono::milliseconds> at;  // when each end comes, from the first
    std::vector<Answer> answers;
};

TEST(PageProcessEnds, TheThirdEndWithinAMinuteGivesUp) {
    const auto R = Answer::reload;
    const auto G = Answer::give_up;
    const std::vector<EndsCase> cases{
        {"one end", {0ms}, {R}},
        {"three at once", {0ms, 0ms, 0ms}, {R, R, G}},
        {"three within a minute", {0ms, 30s, 59999ms}, {R, R, G}},
        {"the first is a minute old when the third comes", {0ms, 30s, 60s}, {R, R, R}},
        {"spread out, two at a time", {0ms, 50s, 100s, 150s, 200s}, {R, R, R, R, R}},
        {"a burst after a quiet hour", {0ms, 1h, 1h + 1s, 1h + 2s}, {R, R, R, G}},
        {"ends after giving up still give up", {0ms, 1s, 2s, 3s}, {R, R, G, G}},
    };
    // Near the clock's zero (a machine booted a moment ago) and far from it.
    for (const auto start : {platform::Instant{}, platform::Instant{} + 24h * 365 * 30}) {
        for (const auto& c : cases) {
            PageProcessEnds ends;
            std::vector<Answer> answers;
            // Each case starts a fresh counter, so answers depend only on that case's offsets;
            // e.g. 0, 30 s, 60 s reloads three times because the first end is exactly a minute old
            // and the >= test drops it.
            for (const auto at : c.at) answers.push_back(ends.record(start + at));
            EXPECT_EQ(answers, c.answers) << c.what;
        }
    }
}

TEST(PageProcessEnds, AnEndStopsTheComponentThenLoadsThePageAgain) {
    TestState t;
    t.state->clock = &t.clock;
    int reloads_during_stop = -1;
    // Captures the reload count at the moment the component is stopped, proving the stop runs
    // before the page comes back.
    t.component->during_stop = [&] { reloads_during_stop = t.window->reloads(); };
    on_window_event(t.state, WindowEvent::page_process_ended);
    EXPECT_EQ(t.component->stops, 1);
    EXPECT_EQ(reloads_during_stop, 0) << "the component is stopped before the page comes back";
    EXPECT_EQ(t.window->reloads(), 1);
    EXPECT_TRUE(t.shell->exits().empty());

    t.shell->remove_window("main");  // the component still stops
    on_window_event(t.state, WindowEvent::page_process_ended);
    EXPECT_EQ(t.component->stops, 2);
    EXPECT_EQ(t.window->reloads(), 1);
}

TEST(PageProcessEnds, TheThirdEndInAMinuteExitsWithAFailureInsteadOfLoadingAgain) {
    TestState t;
    t.state->clock = &t.clock;
    start_a_link(t);
    // Two ends 20 s apart stay under the limit; the third, at 40 s, is the third within the
    // minute.
    for (int i = 0; i < 2; ++i) {
        on_window_event(t.state, WindowEvent::page_process_ended);
        t.clock.advance(20s);
    }
    ::testing::internal::CaptureStderr();
    on_window_event(t.state, WindowEvent::page_process_ended);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, std::string(PAGE_PROCESS_GAVE_UP_TEXT) + "\n");
    EXPECT_EQ(t.shell->exits(), std::vector<int>{PAGE_PROCESS_GAVE_UP_STATUS});
    EXPECT_NE(PAGE_PROCESS_GAVE_UP_STATUS, 0);
    EXPECT_EQ(t.window->reloads(), 2);
    // Three stops: one before each of the two reloads and one from shutdown_services on the
    // give-up path.
    EXPECT_EQ(t.component->stops, 3);
    EXPECT_FALSE(link_running(*t.state)) << "the exit cleans up as a close does";
    EXPECT_TRUE(t.udp.endpoint().closed());
}

}  // namespace
}  // namespace vexa::main
