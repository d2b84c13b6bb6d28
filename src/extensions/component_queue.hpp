#pragma once
// The bounded queue of lines for a component's writer thread: any number of senders that never
// wait, one receiver that does. Either side's end closes it for both.
//
// Once the writer has attached the component's input pipe, a sender that finds nothing queued and
// the writer idle writes its line into the pipe itself, as far as the pipe takes it without
// waiting; only what is left goes through the writer. That spares a call the hand-over to the
// writer thread, and the order of lines stays the order of sends.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vexa::extensions {

// One message as the line the component reads: compact JSON, keys sorted, then a line feed.
std::string component_line(const nlohmann::json& message);

class ComponentQueue {
public:
    explicit ComponentQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue is full or closed; the message is then dropped. A line the pipe
    // refuses (the component has gone) counts as sent, as if the writer had failed to write it:
    // the queue closes and the writer ends.
    bool try_send(const nlohmann::json& message);
    // The next line for the writer; waits for one. Nothing once either side closed. The writer
    // reports with `line_written` when it is through with it.
    std::optional<std::string> receive();
    void line_written();
    // The next line if there is one; never waits.
    std::optional<std::string> try_receive();
    // From now on senders may write into `pipe` (a non-blocking descriptor the writer keeps open
    // until it calls `close_receiving`).
    void attach_pipe(int pipe);
    // The sending side is gone (the component was released): the receiver stops.
    void close_sending();
    // The receiver is gone (the writer ended, or the host hung up on the component): every later
    // send is refused, the pipe is no longer written, and a writer waiting for a line stops.
    void close_receiving();

private:
    std::optional<std::string> take_front();  // with the lock held

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    int pipe_ = -1;        // attached input pipe, or -1
    bool writing_ = false; // the writer holds a line it has not finished
    bool sending_closed_ = false;
    bool receiving_closed_ = false;
};

}  // namespace vexa::extensions
