#pragma once
// The thread that notices a resume from sleep and keeps presence current.
#include <chrono>
#include <functional>
#include <memory>

#include "main/app_state.hpp"

namespace vexa::main {

inline constexpr std::chrono::milliseconds RESUME_TICK{500};
inline constexpr std::chrono::seconds RESUME_GAP{6};

// Time that keeps counting while the machine sleeps, and a way to wait.
struct ResumeClock {
    std::function<std::chrono::nanoseconds()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
};
ResumeClock system_resume_clock();

// A round that comes more than 6 s after the previous one follows a sleep.
inline bool is_resume_gap(std::chrono::nanoseconds gap) { return gap > RESUME_GAP; }

// The work of one round: after a resume the component hears "background", peers are dropped
// and the page hears "networkChanged" before presence is forced; otherwise presence as usual.
void resume_round(AppState& state, std::chrono::nanoseconds gap);

// The thread body: a round every 500 ms until the state is gone. Holds the state only during a round.
void watch_resume(std::weak_ptr<AppState> weak_state, ResumeClock clock);

}  // namespace vexa::main
