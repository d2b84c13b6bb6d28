/*
 * Tests the replay window at its edges, across jumps and long runs, and against a set-based model
 * on random traffic.
 */
#include "wire/replay_window.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace vexa::wire {
namespace {

struct Step {
    std::uint64_t counter;
    bool admitted;
};

// Offers each counter in turn and accepts it when admitted.
void run_steps(ReplayWindow& window, std::initializer_list<Step> steps) {
    int index = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(window.admits(step.counter), step.admitted) << "step " << index << ", counter " << step.counter;
        // Accepts only what was admitted, the order the window's callers need.
        if (window.admits(step.counter)) window.accept(step.counter);
        ++index;
    }
}

TEST(ReplayWindow, WindowEdges) {
    ReplayWindow window;
    EXPECT_FALSE(window.highest());
    run_steps(window, {
                          {1000, true},
                          {745, true},   // 1000 - 255: oldest counter inside the window
                          {745, false},  // seen
                          {744, false},  // 1000 - 256: too old
                          {1000, false},
                          {999, true},
                          {1001, true},  // the window moves: 745 falls out
                          {745, false},  // refused by age now, not by the seen set
                          {746, true},
                          {746, false},
                      });
    EXPECT_EQ(window.highest(), 1001u);
}

TEST(ReplayWindow, FirstCounterIsFree) {
    for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, std::uint64_t{0xFFFFFFFE}}) {
        ReplayWindow window;
        EXPECT_TRUE(window.admits(first));
        window.accept(first);
        EXPECT_EQ(window.highest(), first);
        EXPECT_FALSE(window.admits(first));
        EXPECT_EQ(window.seen_count(), 1u);
    }
}

// From 2 to 257 the shift is 255: counter 2 keeps age 255, while 0 and 1 reach ages 257 and 256
// and are dropped.
TEST(ReplayWindow, JumpsForgetExactlyWhatFellOut) {
    ReplayWindow window;
    run_steps(window, {
                          {0, true},
                          {1, true},
                          {2, true},
                          {257, true},  // 0 and 1 fall out, 2 stays (257 - 2 = 255)
                          {2, false},
                          {1, false},
                          {3, true},
                          {10000, true},  // far jump clears everything
                          {9745, true},
                          {9744, false},
                          {9999, true},
                      });
    // The counters left inside the window are 9745, 9999 and 10000.
    EXPECT_EQ(window.seen_count(), 3u);
}

// After 0 to 299 the window covers 44 to 299, 256 counters. 44 is therefore refused as seen and 43
// as too old.
TEST(ReplayWindow, ThreeHundredInARowKeepTwoHundredFiftySix) {
    ReplayWindow window;
    for (std::uint64_t c = 0; c < 300; ++c) {
        ASSERT_TRUE(window.admits(c));
        window.accept(c);
    }
    EXPECT_EQ(window.seen_count(), 256u);
    EXPECT_FALSE(window.admits(44));
    EXPECT_FALSE(window.admits(43));
    EXPECT_TRUE(window.admits(300));
}

// The window's rule written out as a set of counters, the way the rule is stated.
class ReferenceWindow {
public:
    // Refuses a seen counter, or one more than 255 below the highest.
    bool admits(std::uint64_t c) const {
        if (seen_.contains(c)) return false;
        return !(highest_ && *highest_ > c && *highest_ - c > 255);
    }
    void accept(std::uint64_t c) {
        highest_ = highest_ ? std::max(*highest_, c) : c;
        seen_.insert(c);
        // Drops what the bitmap forgets, so the set's size can be compared with seen_count.
        std::erase_if(seen_, [&](std::uint64_t s) { return *highest_ - s >= 256; });
    }
    std::size_t size() const { return seen_.size(); }

private:
    std::optional<std::uint64_t> highest_;
    std::set<std::uint64_t> seen_;
};

TEST(ReplayWindow, AgreesWithTheSetRuleOnRandomTraffic) {
    std::mt19937_64 rng(20240601);
    for (int run = 0; run < 40; ++run) {
        ReplayWindow window;
        ReferenceWindow reference;
        std::uint64_t base = rng() % 5000;
        for (int i = 0; i < 3000; ++i) {
            // Mostly near the top, sometimes far back, sometimes a jump of up to a few windows.
            const auto pick = rng() % 10;
            std::uint64_t c = base;
            // Draws from 35 below to 34 above the base; near 0 the unsigned subtraction is clamped
            // to the base.
            if (pick < 6) c = base + rng() % 70 - std::min<std::uint64_t>(base, 35);
            else if (pick < 8) c = base - std::min<std::uint64_t>(base, rng() % 300);
            else c = base + rng() % 700;
            ASSERT_EQ(window.admits(c), reference.admits(c)) << "run " << run << " step " << i << " counter " << c;
            if (reference.admits(c)) {
                window.accept(c);
                reference.accept(c);
                base = std::max(base, c);
            }
            // Compared after every step, refused ones included, so a wrong clear or shift shows at
            // once.
            ASSERT_EQ(window.seen_count(), reference.size());
        }
    }
}

}  // namespace
}  // namespace vexa::wire
