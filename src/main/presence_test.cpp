/*
 * Tests presence reporting, the resume watch and the window events that feed them, all on the
 * shared TestState fakes; page events are read back by type, component notices as (foreground,
 * scale) pairs.
 */
#include "main/presence.hpp"

#include <gtest/gtest.h>

#include "main/fake_services.hpp"
#include "main/resume_watch.hpp"
#include "main/shutdown.hpp"
#include "main/window_events.hpp"

namespace vexa::main {
namespace {

using nlohmann::json;
using platform::SessionLockState;
using Notices = std::vector<std::pair<bool, double>>;

// Event types in order; an event without a type reads as an empty string.
std::vector<std::string> types(const base::RecordingEventSink& sink) {
    std::vector<std::string> out;
    for (const auto& e : sink.events()) out.push_back(e.value("type", ""));
    return out;
}

TEST(Presence, ReportsOnlyChanges) {
    TestState t;
    t.window->scale = 2.0;
    update_presence(*t.state, false);  // visible and not minimised: already foreground
    EXPECT_TRUE(t.events->events().empty());
    t.window->minimized = true;
    update_presence(*t.state, false);
    update_presence(*t.state, false);
    t.window->minimized = false;
    update_presence(*t.state, false);
    t.window->visible = false;
    update_presence(*t.state, false);
    // Two minimised calls give one background; restoring gives foreground; hiding gives background
    // again.
    EXPECT_EQ(types(*t.events), (std::vector<std::string>{"background", "foreground", "background"}));
    // update_presence calls notify_window on every call, not only on changes, so the first and
    // last notices show both states at the window's scale.
    EXPECT_EQ(t.component->notices.front(), std::make_pair(true, 2.0));
    EXPECT_EQ(t.component->notices.back(), std::make_pair(false, 2.0));
}

TEST(Presence, SessionLockCountsAsBackgroundAndUnknownKeepsTheLastState) {
    TestState t;
    t.session_lock->set(SessionLockState::locked);
    update_presence(*t.state, false);
    t.session_lock->set(SessionLockState::unknown);
    // Unknown leaves session_locked as it was, so the state stays background and no event goes
    // out.
    update_presence(*t.state, false);
    t.session_lock->set(SessionLockState::unlocked);
    update_presence(*t.state, false);
    EXPECT_EQ(types(*t.events), (std::vector<std::string>{"background", "foreground"}));
}

TEST(Presence, FailedQueriesOrNoWindowChangeNothing) {
    TestState t;
    t.window->state_error = "gone";
    t.window->minimized = true;
    // The failed window query returns before any notice, even with force set.
    update_presence(*t.state, true);
    t.shell->remove_window("main");
    // With no main window there is nothing to read either.
    update_presence(*t.state, true);
    EXPECT_TRUE(t.events->events().empty());
    EXPECT_TRUE(t.component->notices.empty());
}

TEST(Presence, ForceAfterResumeTellsComponentBackgroundFirstAndPageForegroundAgain) {
    TestState t;
    t.window->scale = std::nullopt;  // unreadable: 1.0
    update_presence(*t.state, true);
    // A forced update sends background then foreground to the component, and foreground to the
    // page even though nothing changed.
    EXPECT_EQ(t.component->notices, (Notices{{false, 1.0}, {true, 1.0}}));
    EXPECT_EQ(types(*t.events), std::vector<std::string>{"foreground"});
}

TEST(ResumeWatch, GapOfMoreThanSixSecondsIsAResume) {
    using namespace std::chrono;
    // Exactly 6 s is not a resume; one nanosecond more is.
    EXPECT_FALSE(is_resume_gap(seconds(6)));
    EXPECT_TRUE(is_resume_gap(seconds(6) + nanoseconds(1)));

    TestState t;
    open_a_peer(t);
    // A 7 s gap: peers are closed, networkChanged comes before foreground, and the component hears
    // background from resume_round and again from the forced update.
    resume_round(*t.state, seconds(7));
    EXPECT_EQ(open_peers(t), 0u);
    EXPECT_EQ(types(*t.events), (std::vector<std::string>{"networkChanged", "foreground"}));
    EXPECT_EQ(t.component->notices, (Notices{{false, 1.0}, {false, 1.0}, {true, 1.0}}));
}

TEST(ResumeWatch, RunsEveryTickInVirtualTimeUntilTheStateIsGone) {
    using namespace std::chrono;
    TestState t;
    open_a_peer(t);
    std::weak_ptr<AppState> weak = t.state;
    // The test holds the only strong reference, so the watcher's lock fails once it is released.
    std::shared_ptr<AppState> owner = std::exchange(t.state, nullptr);
    nanoseconds now{0};
    int round = 0;
    std::vector<nanoseconds> sleeps;
    ResumeClock clock{[&] { return now; },
                      [&](nanoseconds d) {
                          sleeps.push_back(d);
                          now += d;
                          // The third gap is 500 ms plus 6 s, just over the threshold, so only
                          // that round is a resume.
                          if (++round == 3) now += seconds(6);  // the machine slept during the third wait
                          // After the fifth sleep the lock fails and the watcher returns, giving
                          // five sleeps in all.
                          if (round == 5) owner.reset();
                      }};
    watch_resume(weak, clock);
    EXPECT_EQ(sleeps, std::vector<nanoseconds>(5, RESUME_TICK));
    EXPECT_EQ(open_peers(t), 0u);
    EXPECT_EQ(types(*t.events), (std::vector<std::string>{"networkChanged", "foreground"}));
}

TEST(WindowEvents, ResizeAndFocusUpdatePresence) {
    TestState t;
    t.window->minimized = true;
    on_window_event(t.state, WindowEvent::resized);
    t.window->minimized = false;
    on_window_event(t.state, WindowEvent::focused);
    on_window_event(t.state, WindowEvent::unfocused);  // focus elsewhere, still visible: nothing
    on_window_event(t.state, WindowEvent::other);
    EXPECT_EQ(types(*t.events), (std::vector<std::string>{"background", "foreground"}));
}

TEST(WindowEvents, CloseRunsThePageScriptAndExitsAtTheDeadline) {
    TestState t;
    start_a_link(t);
    on_window_event(t.state, WindowEvent::close_requested);
    // A close request first tells the component it is in the background.
    EXPECT_EQ(t.component->notices, (Notices{{false, 1.0}}));
    EXPECT_EQ(t.window->scripts(), std::vector<std::string>{std::string(CLOSE_SCRIPT)});
    EXPECT_TRUE(t.shell->exits().empty()) << "the page's exitApp ends the program";
    EXPECT_EQ(t.shell->timer_delays(), std::vector<std::chrono::milliseconds>{CLOSE_DEADLINE});
    EXPECT_GT(CLOSE_DEADLINE, CLOSE_GRACE);
    // The page never called exitApp.
    t.shell->fire_timers();
    // The deadline timer exits with status 0 and shuts the services down.
    EXPECT_EQ(t.shell->exits(), std::vector<int>{0});
    EXPECT_EQ(t.component->stops, 1);
    EXPECT_FALSE(link_running(*t.state));
    EXPECT_TRUE(t.udp.endpoint().closed());
}

TEST(WindowEvents, CloseScriptThatCannotRunExitsAtOnce) {
    TestState t;
    // When the close script cannot be evaluated, no page can call exitApp, so the program exits at
    // once without a timer.
    t.window->script_outcome = std::unexpected("web view gone");
    on_window_event(t.state, WindowEvent::close_requested);
    EXPECT_EQ(t.shell->exits(), std::vector<int>{0});
    EXPECT_EQ(t.component->stops, 1);
    EXPECT_TRUE(t.shell->timer_delays().empty());
}

TEST(WindowEvents, CloseWithoutMainWindowOnlyTellsTheComponent) {
    TestState t;
    t.shell->remove_window("main");
    on_window_event(t.state, WindowEvent::close_requested);
    EXPECT_EQ(t.component->notices, (Notices{{false, 1.0}}));
    EXPECT_TRUE(t.shell->exits().empty());
}

TEST(Shutdown, StopsComponentThenLinkAndUdp) {
    TestState t;
    start_a_link(t);
    open_a_peer(t);
    bool others_still_up = false;
    // Records at stop time whether link and UDP are still up, proving the component stops first.
    t.component->during_stop = [&] { others_still_up = link_running(*t.state) && !t.udp.endpoint().closed(); };
    shutdown_services(*t.state);
    EXPECT_EQ(t.component->stops, 1);
    EXPECT_TRUE(others_still_up) << "the component goes first";
    EXPECT_FALSE(link_running(*t.state));
    EXPECT_TRUE(t.udp.endpoint().closed());
    EXPECT_EQ(open_peers(t), 0u);

    TestState bare;  // no component, no link running, no UDP endpoint
    bare.state->components = nullptr;
    bare.state->udp.store(nullptr);
    shutdown_services(*bare.state);
    // With no UDP endpoint stored, the fake's endpoint is left open, and shutdown with nothing
    // running does not fail.
    EXPECT_FALSE(bare.udp.endpoint().closed());
}

}  // namespace
}  // namespace vexa::main
