#pragma once
// Datagram replay state: the highest counter accepted and which of the 256 counters up to it were seen.
//
// With highest H, a counter C is admitted when C > H, or when H - 255 <= C <= H and C was not seen;
// C <= H - 256 is refused. A fixed 256-bit map, so no datagram allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vexa::wire {

inline constexpr std::size_t REPLAY_WINDOW = 256;

class ReplayWindow {
public:
    bool admits(std::uint64_t counter) const;
    // Records an admitted counter; counters that fall 256 or more below the new highest are forgotten.
    void accept(std::uint64_t counter);

    std::optional<std::uint64_t> highest() const { return highest_; }
    // How many counters within the window were seen (at most 256).
    std::size_t seen_count() const;

private:
    static constexpr std::size_t WORDS = REPLAY_WINDOW / 64;
    void shift_up(std::uint64_t distance);

    std::optional<std::uint64_t> highest_;
    // Bit i stands for the counter highest - i.
    std::array<std::uint64_t, WORDS> seen_{};
};

}  // namespace vexa::wire
