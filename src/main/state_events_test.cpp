#include "main/state_events.hpp"

#include <gtest/gtest.h>

#include "main/fake_services.hpp"

namespace vexa::main {
namespace {

// A service that keeps the sink it was built with, as the link and the UDP endpoint do.
struct Reporter {
    explicit Reporter(base::EventSink& sink) : events(sink) {}
    base::EventSink& events;
};

TEST(StateEvents, ForwardedWhileTheStateLivesDroppedAfter) {
    TestState t;
    auto reporter = make_with_state_events<Reporter>(t.state, [](base::EventSink& sink) { return std::ref(sink); });
    reporter->events.push({{"type", "status"}});
    t.state.reset();  // the service outlives the state, as a detached thread's may
    reporter->events.push({{"type", "closed"}});
    const auto events = t.events->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "status");
}

}  // namespace
}  // namespace vexa::main
