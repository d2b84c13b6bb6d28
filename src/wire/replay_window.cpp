/*
 * Keeps replay state as the highest counter plus a four-word bitmap. admits only queries, and
 * accept records without checking admission, so callers test admits first.
 */
#include "wire/replay_window.hpp"

#include <bit>

namespace vexa::wire {

bool ReplayWindow::admits(std::uint64_t counter) const {
    // Before the first accept every counter passes, and any counter above the highest is new.
    if (!highest_ || counter > *highest_) return true;
    const std::uint64_t age = *highest_ - counter;
    if (age >= REPLAY_WINDOW) return false;
    // Age 0 is bit 0 of word 0, and age 255 is bit 63 of word 3.
    return (seen_[age / 64] >> (age % 64) & 1) == 0;
}

void ReplayWindow::accept(std::uint64_t counter) {
    if (!highest_) {
        highest_ = counter;
        seen_ = {};
    } else if (counter > *highest_) {
        shift_up(counter - *highest_);
        highest_ = counter;
    }
    const std::uint64_t age = *highest_ - counter;
    // A counter older than the window is not recorded: with highest 1000, accepting 700 leaves the
    // map as it was.
    if (age < REPLAY_WINDOW) seen_[age / 64] |= std::uint64_t{1} << (age % 64);
}

// Raising the highest by `distance` moves bit i to i + distance, and bits past 255 drop out. For
// distance 70 (one word and 6 bits), word i takes word i-1 shifted left by 6, ORed with the top 6
// bits of word i-2.
void ReplayWindow::shift_up(std::uint64_t distance) {
    if (distance >= REPLAY_WINDOW) {
        seen_ = {};
        return;
    }
    const std::size_t words = distance / 64;
    const unsigned bits = distance % 64;
    // Going from the top down reads each source word before it is overwritten.
    for (std::size_t i = WORDS; i-- > 0;) {
        std::uint64_t value = 0;
        if (i >= words) {
            value = seen_[i - words] << bits;
            // The bits != 0 guard avoids a 64-bit shift, which is undefined. i > words keeps the
            // lower index in range.
            if (bits != 0 && i > words) value |= seen_[i - words - 1] >> (64 - bits);
        }
        seen_[i] = value;
    }
}

std::size_t ReplayWindow::seen_count() const {
    std::size_t count = 0;
    for (const auto word : seen_) count += static_cast<std::size_t>(std::popcount(word));
    return count;
}

}  // namespace vexa::wire
