/*
 * Fills buffers from getrandom through one process-wide SystemRandom, kept in a function-local
 * static that is built on first use.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vexa::platform {

namespace {
class SystemRandom final : public base::RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            // getrandom may return fewer bytes than asked, so the loop resumes after what it got
            // until the span is full.
            const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
            if (n < 0) {
                // An interrupted call is simply retried.
                if (errno == EINTR) continue;
                // Continuing without randomness would produce predictable keys.
                std::fputs("system random generator failed\n", stderr);
                std::abort();
            }
            done += static_cast<std::size_t>(n);
        }
    }
};
}  // namespace

base::RandomSource& system_random() {
    static SystemRandom source;
    return source;
}

}  // namespace vexa::platform
