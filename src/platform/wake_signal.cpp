#include "platform/wake_signal.hpp"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>

namespace vexa::platform {

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeSignal::raise() {
    if (!fd_) return;
    const std::uint64_t one = 1;
    // Nobody reads the count, so once written it stays readable.
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace vexa::platform
