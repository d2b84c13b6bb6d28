#pragma once
// The reader side of a component: its output read line by line, each line handled in turn
// (readiness, call answers, page events, frame subscriptions, frames to send), and the end of the
// output reported.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "extensions/component_services.hpp"
#include "extensions/native_component.hpp"
#include "platform/child_process.hpp"
#include "platform/wake_signal.hpp"

namespace vexa::extensions {

// The launch's one-place ready channel: the reader signals it once, or gives up its end.
class ReadySignal {
public:
    void signal();
    // The reader is gone; a launch still waiting stops waiting.
    void sender_done();
    // True when signalled within `limit`; false at the limit or once the reader gave up.
    bool wait(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;
    bool sender_done_ = false;
};

// Lines of at most `limit` bytes (their line feed included) read through an 8 KiB buffer. The last
// line may lack its line feed. With a `hung_up` descriptor, reading stops once that is readable.
class ComponentLineReader {
public:
    ComponentLineReader(int fd, std::size_t limit, int hung_up = -1) : fd_(fd), limit_(limit), hung_up_(hung_up) {}
    // The next line without its line feed; nothing at the end of the output, at a read error, for
    // a line over the limit and once the host hung up.
    std::optional<std::string> next();

private:
    // Until the output can be read (bytes, its end or an error); false once the host hung up.
    bool await_output();

    int fd_;
    std::size_t limit_;
    int hung_up_;
    char buffer_[COMPONENT_READ_BUFFER];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

// What one reader carries from line to line.
struct ReaderState {
    NativeComponent& component;
    ReadySignal& ready;
    const std::weak_ptr<ComponentServices>& services;
    bool signalled = false;
};

// Handles one output line; false when the reader must end (a line that is not JSON or nests too
// deep, a component the host has stopped, a state that is gone).
bool handle_component_line(std::string_view line, ReaderState& reader);

// The reader thread's body, until the output ends or the host hangs up. At the end: unless the
// host stopped the component, waiting calls fail with "原生组件已退出" and the page gets
// "nativeFailure".
void read_component_output(std::shared_ptr<ReadySignal> ready, std::shared_ptr<NativeComponent> component,
                           std::weak_ptr<ComponentServices> services, platform::UniqueFd output);

// The writer thread's body: the start message first, then the queue's lines in order, until a write
// fails, the component is released or the host hangs up (`hung_up`). Once the start message is
// out, senders may write into the pipe themselves (ComponentQueue).
void write_component_input(std::shared_ptr<ComponentQueue> queue, nlohmann::json start, platform::UniqueFd input,
                           std::shared_ptr<platform::WakeSignal> hung_up);

// The event types a component may not raise: the page would take them for the link's, the direct
// path's or a download's own.
bool is_reserved_event_type(std::string_view type);

}  // namespace vexa::extensions
