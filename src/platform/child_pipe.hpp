#pragma once
// Line-by-line talk with a child over raw pipes, for tests and benchmarks that drive a program
// directly (no limits, no protocol).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "platform/child_process.hpp"

namespace vexa::platform {

// Reads lines from one descriptor, keeping what came after the last line feed.
class LineSource {
public:
    explicit LineSource(int fd) : fd_(fd) {}

    // The next line without its line feed; nothing at the end of the output or after `guard`.
    std::optional<std::string> next(std::chrono::milliseconds guard = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + guard;
        for (;;) {
            if (const auto feed = held_.find('\n'); feed != std::string::npos) {
                std::string line = held_.substr(0, feed);
                held_.erase(0, feed + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{fd_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return std::nullopt;
            char buffer[65536];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            held_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string held_;
};

}  // namespace vexa::platform
