/*
 * Runs a component's two pipe threads. The reader thread splits the child's output into bounded
 * lines with ComponentLineReader and hands each one to handle_component_line. That function
 * signals the launch's ReadySignal on the first ready line with api 1; other lines answer pending
 * calls, push page events, replace the frame subscriptions or route frames to send. When the
 * output ends, the reader fails waiting calls and tells the page through nativeFailure, unless
 * exited was already set. The writer thread sends the start message, attaches the pipe to the
 * ComponentQueue and then writes the queued lines into a non-blocking pipe. Both threads poll a
 * hang-up descriptor so that they can stop waiting once the host lets go.
 */
#include "extensions/component_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/json_depth.hpp"
#include "extensions/component_routing.hpp"

namespace vexa::extensions {

using nlohmann::json;

// The flag is set under the lock and the waiters are notified after it is released, so a woken
// waiter does not block on the mutex again.
void ReadySignal::signal() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    changed_.notify_all();
}

void ReadySignal::sender_done() {
    {
        std::lock_guard lock(mutex_);
        sender_done_ = true;
    }
    changed_.notify_all();
}

// Wakes on either flag but returns only signalled_. A reader that gave up therefore ends the wait
// early with false, and a 0 ms limit just reads the current state.
bool ReadySignal::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return signalled_ || sender_done_; });
    return signalled_;
}

// Builds the line from the buffered bytes, reading more only when no line feed is buffered. The
// bytes after a line feed stay in the buffer for the next call.
std::optional<std::string> ComponentLineReader::next() {
    std::string line;
    for (;;) {
        const char* begin = buffer_ + start_;
        const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
        const std::size_t taken = feed ? static_cast<std::size_t>(feed - begin) : end_ - start_;
        // The line feed counts toward the limit. With a limit of 8, "1234567\n" passes (7 + 1) and
        // "12345678\n" does not (8 + 1 = 9). An unterminated last line counts its bytes alone, so
        // "12345678" passes. An overlong line ends the reading instead of being skipped.
        if (line.size() + taken + (feed ? 1 : 0) > limit_) return std::nullopt;
        line.append(begin, taken);
        if (feed) {
            start_ += taken + 1;
            return line;
        }
        // All buffered bytes now belong to `line`, so the buffer is emptied before the next read.
        start_ = end_ = 0;
        // At the end of the output, an unterminated remainder is still returned. An empty
        // remainder means nothing, so "\n\n" gives exactly two empty lines.
        if (ended_) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
        if (!await_output()) return std::nullopt;
        const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // A read of 0 bytes marks the end; the loop goes round once more so that the partial line
        // is returned by the ended_ branch.
        if (n == 0) ended_ = true;
        end_ = static_cast<std::size_t>(n);
    }
}

// With no hang-up descriptor the read itself blocks. Otherwise poll waits without a limit, and a
// readable hang-up descriptor wins even when output is also waiting.
bool ComponentLineReader::await_output() {
    if (hung_up_ < 0) return true;
    pollfd waiting[] = {{fd_, POLLIN, 0}, {hung_up_, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(waiting, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // A failed poll leaves the read to find out what is wrong.
        return ready < 0 || waiting[1].revents == 0;
    }
}

namespace {

constexpr std::array<std::string_view, 6> RESERVED_EVENT_TYPES = {"packet", "closed", "status", "peer", "peerPacket",
                                                                  "pluginDownload"};

// A non-negative JSON integer; a fraction such as 1.0 is not one.
std::optional<std::uint64_t> whole_number(const json& value) {
    // Only JSON integers count: 1.0 is stored as a floating-point number and is refused, and
    // negative integers are refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// take_pending_call removes the entry, so a second reply with the same id finds nothing. An
// "error" member counts only when it is a string; otherwise the value is sent, or null when there
// is none.
void answer_call(NativeComponent& component, std::uint64_t id, const json& line) {
    const auto reply = take_pending_call(component, id);
    if (!reply) return;
    const json* error = member(line, "error");
    if (error && error->is_string()) {
        reply->send(std::unexpected(error->get<std::string>()));
        return;
    }
    const json* value = member(line, "value");
    reply->send(value ? *value : json());
}

// Objects only; reserved types are dropped, and componentSession is always overwritten with the
// host's session, so a component cannot claim another session.
void push_native_event(NativeComponent& component, const json& value, ComponentServices& services) {
    if (!value.is_object()) return;
    const json* type = member(value, "type");
    if (type && type->is_string() && is_reserved_event_type(type->get_ref<const std::string&>())) return;
    json event = value;
    event["componentSession"] = component.session;
    services.events.push(event);
}

// A non-array or more than 16 entries leaves the old set untouched. Non-string entries and strings
// over 40 bytes are skipped and duplicates collapse. The new set is built before the lock is taken
// and then moved in whole.
void take_subscriptions(NativeComponent& component, const json& types) {
    if (!types.is_array() || types.size() > MAX_SUBSCRIBED_TYPES) return;
    std::set<std::string, std::less<>> taken;
    for (const auto& entry : types)
        if (entry.is_string() && entry.get_ref<const std::string&>().size() <= MAX_SUBSCRIBED_TYPE_LEN)
            taken.insert(entry.get<std::string>());
    std::lock_guard lock(component.types_mutex);
    component.subscribed_types = std::move(taken);
}

}  // namespace

bool is_reserved_event_type(std::string_view type) {
    for (const auto reserved : RESERVED_EVENT_TYPES)
        if (type == reserved) return true;
    return false;
}

// The depth is checked on the raw text, so nothing nested deeper than 128 levels is parsed. parse
// runs without exceptions and yields a discarded value for anything that is not valid JSON,
// including invalid UTF-8.
bool handle_component_line(std::string_view line, ReaderState& reader) {
    if (!base::json_depth_within(line, MAX_COMPONENT_JSON_DEPTH)) return false;
    const json value = json::parse(line, nullptr, false);
    if (value.is_discarded()) return false;
    const json* event = value.is_object() ? member(value, "event") : nullptr;

    // Ready lines are handled before the exited and services checks, so they are still accepted
    // after the host stopped the component. Only the first ready line with an integer api of 1
    // signals; later ones and other api values are ignored.
    if (event && *event == "ready") {
        const json* api = member(value, "api");
        if (api && whole_number(*api) == 1u && !reader.signalled) {
            reader.signalled = true;
            reader.ready.signal();
        }
        return true;
    }
    const auto services = reader.services.lock();
    // A component the host already marked exited, or an application state that is gone, ends the
    // reader.
    if (reader.component.exited.load() || !services) return false;
    // Valid JSON that is not an object, such as 7 or an array, is ignored and reading goes on.
    if (!value.is_object()) return true;

    // A reply with a whole-number id is only answered, even when the line also names an event. A
    // reply id that is not a whole number falls through to the event handling.
    if (const json* reply = member(value, "reply")) {
        if (const auto id = whole_number(*reply)) {
            answer_call(reader.component, *id, value);
            return true;
        }
    }
    if (!event || !event->is_string()) return true;
    const auto& name = event->get_ref<const std::string&>();
    if (name == "native") {
        if (const json* payload = member(value, "value")) push_native_event(reader.component, *payload, *services);
    } else if (name == "subscribe") {
        if (const json* types = member(value, "types")) take_subscriptions(reader.component, *types);
    } else if (name == "send") {
        route_component_send(reader.component, value, *services);
    }
    return true;
}

void read_component_output(std::shared_ptr<ReadySignal> ready, std::shared_ptr<NativeComponent> component,
                           std::weak_ptr<ComponentServices> services, platform::UniqueFd output) {
    ReaderState reader{*component, *ready, services};
    // The component's hung_up descriptor lets the host end this reader even when some other
    // process still holds the pipe's write end.
    ComponentLineReader lines(output.get(), MAX_COMPONENT_LINE, component->hung_up->fd());
    while (const auto line = lines.next())
        if (!handle_component_line(*line, reader)) break;

    // Only the first to set exited handles the end. When the flag was already true, per the header
    // the host stopped the component, and no failure reaches the page.
    if (!component->exited.exchange(true)) {
        fail_pending_calls(*component, component_text::exited);
        if (const auto alive = services.lock())
            alive->events.push({{"componentSession", component->session},
                                {"message", component_text::failure_notice},
                                {"type", "nativeFailure"}});
    }
    output.reset();
    // Wakes a launch still waiting for readiness, so it fails at once instead of waiting out its
    // limit.
    ready->sender_done();
}

namespace {

// The whole line into the non-blocking pipe, waiting for room as often as it takes; false once the
// host hung up.
bool write_waiting(int pipe, std::string_view line, int hung_up) {
    // Partial writes shorten `line` and the loop writes the rest.
    while (!line.empty()) {
        const ssize_t n = ::write(pipe, line.data(), line.size());
        if (n > 0) {
            line.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits for room in the pipe or for the hang-up. Once the hang-up is readable the
            // write is abandoned even if room also appeared.
            pollfd waiting[] = {{pipe, POLLOUT, 0}, {hung_up, POLLIN, 0}};
            // An interrupted poll just leads to another write attempt.
            if (::poll(waiting, 2, -1) < 0 && errno != EINTR) return false;
            if (waiting[1].revents != 0) return false;
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

void write_component_input(std::shared_ptr<ComponentQueue> queue, nlohmann::json start, platform::UniqueFd input,
                           std::shared_ptr<platform::WakeSignal> hung_up) {
    // A child that went away fails the write with EPIPE; the signal stays on this thread, blocked.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Blocked for this thread only, so that a closed pipe fails the write with EPIPE instead of
    // raising SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    const int pipe = input.get();
    // The pipe is made non-blocking so that the writer can poll the hang-up descriptor while the
    // pipe is full. If either fcntl call fails, nothing is written and the queue is closed.
    const int flags = ::fcntl(pipe, F_GETFL);
    if (flags >= 0 && ::fcntl(pipe, F_SETFL, flags | O_NONBLOCK) == 0 &&
        write_waiting(pipe, component_line(start), hung_up->fd())) {
        // Attached only after the start message is out, so no sender's line can reach the child
        // before it.
        queue->attach_pipe(pipe);
        while (const auto line = queue->receive()) {
            const bool written = write_waiting(pipe, *line, hung_up->fd());
            // The queue is told of each line taken, whether or not it was written, before a
            // failure ends the loop.
            queue->line_written();
            if (!written) break;
        }
    }
    // Senders stop writing into the pipe before it closes.
    queue->close_receiving();
    // Closing the host's end lets the child see the end of its input.
    input.reset();
}

}  // namespace vexa::extensions
