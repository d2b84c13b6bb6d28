#pragma once
// A descriptor that turns readable once raised, and stays so. A thread that waits in poll on a
// pipe waits on this too, so that another thread can end the wait without touching the pipe
// (closing a descriptor another thread waits on wakes nobody, and its number may be reused).
#include "platform/unique_fd.hpp"

namespace vexa::platform {

class WakeSignal {
public:
    // Without a descriptor to be had, fd() is -1: poll passes over it, and nothing is woken.
    WakeSignal();
    void raise();
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

}  // namespace vexa::platform
