#include "extensions/component_queue.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>

namespace vexa::extensions {

namespace {

// Writes what the pipe takes at once: the number of bytes written (0 when it is full), nothing when
// it is broken. A broken pipe must not end the program through SIGPIPE on a sender's thread.
std::optional<std::size_t> write_without_waiting(int pipe, std::string_view line) {
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t n = 0;
    do n = ::write(pipe, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    const int error = errno;
    if (n < 0 && error == EPIPE && !sigismember(&previous, SIGPIPE)) {
        const timespec at_once{};
        sigtimedwait(&pipe_signal, nullptr, &at_once);  // the signal this write raised, if any
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (error == EAGAIN || error == EWOULDBLOCK) return 0;
    return std::nullopt;
}

}  // namespace

std::string component_line(const nlohmann::json& message) {
    // Everything queued was parsed or built here, so it is valid UTF-8; replacing is only a guard.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool ComponentQueue::try_send(const nlohmann::json& message) {
    std::string line = component_line(message);
    {
        std::lock_guard lock(mutex_);
        if (receiving_closed_ || sending_closed_ || lines_.size() >= capacity_) return false;
        if (pipe_ >= 0 && lines_.empty() && !writing_) {
            const auto written = write_without_waiting(pipe_, line);
            if (!written) {
                receiving_closed_ = true;
                pipe_ = -1;
            } else if (*written == line.size()) {
                return true;
            } else {
                line.erase(0, *written);
                lines_.push_back(std::move(line));
            }
        } else {
            lines_.push_back(std::move(line));
        }
    }
    ready_.notify_one();
    return true;
}

std::optional<std::string> ComponentQueue::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !lines_.empty() || sending_closed_ || receiving_closed_; });
    if (receiving_closed_) return std::nullopt;
    auto line = take_front();
    writing_ = line.has_value();
    return line;
}

void ComponentQueue::line_written() {
    std::lock_guard lock(mutex_);
    writing_ = false;
}

std::optional<std::string> ComponentQueue::try_receive() {
    std::lock_guard lock(mutex_);
    return take_front();
}

std::optional<std::string> ComponentQueue::take_front() {
    if (lines_.empty()) return std::nullopt;
    auto line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void ComponentQueue::attach_pipe(int pipe) {
    std::lock_guard lock(mutex_);
    if (!receiving_closed_) pipe_ = pipe;
}

void ComponentQueue::close_sending() {
    {
        std::lock_guard lock(mutex_);
        sending_closed_ = true;
    }
    ready_.notify_all();
}

void ComponentQueue::close_receiving() {
    {
        std::lock_guard lock(mutex_);
        receiving_closed_ = true;
        pipe_ = -1;
        lines_.clear();
    }
    ready_.notify_all();
}

}  // namespace vexa::extensions
