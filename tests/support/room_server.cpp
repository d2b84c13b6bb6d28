/*
 * Runs the room server script under node as a child process, with pipes on its standard input and
 * output. A reader thread parses each printed line as JSON and files it under one mutex: the first
 * "listening" event, acknowledgements keyed by id, and every other object as an event, waking
 * waiters through one condition variable. The constructor returns only once the listening line has
 * arrived; command() writes an id-tagged line and waits for the matching acknowledgement. stop()
 * closes input, reaps the child, joins the reader and only then closes output, because the reader
 * ends only when output reaches end of file.
 */
#include "support/room_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace vexa::testing {

namespace {

// True when every key of `match` is present in `event` with an equal value, so an empty `match`
// accepts any event.
bool holds_fields(const nlohmann::json& event, const nlohmann::json& match) {
    for (const auto& [key, value] : match.items()) {
        const auto it = event.find(key);
        if (it == event.end() || *it != value) return false;
    }
    return true;
}

// Loops over partial writes and retries interrupted ones. Because SIGPIPE is ignored, a dead
// server shows up here as a failed write, which throws.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("room server: cannot write a control line");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

RoomServer::RoomServer(std::vector<std::string> args) {
    // A server that died must not take the test down with it on the next control line.
    ::signal(SIGPIPE, SIG_IGN);
    // Clients in this process reach it directly, whatever proxy the environment names.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps node from inheriting the parent's ends. If node held the write end of its
    // own input, closing input_ in stop() would never give it end of file.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        throw std::runtime_error("room server: pipe");
    }
    std::vector<std::string> argv_text = {VEXA_NODE_PROGRAM, std::string(VEXA_SOURCE_DIR) + "/tools/room-server/server.mjs"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // posix_spawn reports failure through its return value, not errno.
    const int spawned = posix_spawn(&pid_, VEXA_NODE_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    if (spawned != 0) {
        ::close(input_);
        ::close(output_);
        throw std::runtime_error("room server: cannot start node");
    }
    reader_ = std::thread([this] { read_output(); });

    std::unique_lock lock(mutex_);
    // Waits up to 20 s for either the listening line or the end of output, which means the server
    // exited first.
    const bool ready = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !listening_.is_null() || output_ended_; });
    if (!ready || listening_.is_null()) {
        // The lock must be released before stop(), because stop() joins the reader and the reader
        // needs the mutex.
        lock.unlock();
        stop();
        throw std::runtime_error("room server: no listening line");
    }
}

RoomServer::~RoomServer() { stop(); }

void RoomServer::stop() {
    if (input_ >= 0) {
        ::close(input_);  // the end of its standard input stops the server
        input_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        // Polls up to 500 times at 10 ms intervals, about 5 s in all, before killing the child.
        for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
}

void RoomServer::read_output() {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the server closed its output, which ends the loop and marks output_ended_.
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            // A line that is not JSON parses to a discarded value and is skipped by the is_object
            // check.
            auto line = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            if (!line.is_object()) continue;
            {
                std::lock_guard lock(mutex_);
                // Only the first listening line is kept; any later one is stored as an ordinary
                // event.
                if (listening_.is_null() && line.value("event", "") == "listening") {
                    listening_ = std::move(line);
                } else if (line.contains("ack")) {
                    // An acknowledgement without an id is filed under 0, which command() never
                    // waits for because ids start at 1.
                    const auto id = line.value("id", std::int64_t{0});
                    acks_[id] = std::move(line);
                } else {
                    events_.push_back(std::move(line));
                }
            }
            changed_.notify_all();
        }
    }
    {
        std::lock_guard lock(mutex_);
        output_ended_ = true;
    }
    changed_.notify_all();
}

nlohmann::json RoomServer::command(nlohmann::json line) {
    std::int64_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
    }
    line["id"] = id;
    write_all(input_, line.dump() + "\n");
    std::unique_lock lock(mutex_);
    // Throws when 10 s pass, and also when output ends without this id's acknowledgement.
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return acks_.contains(id) || output_ended_; }) ||
        !acks_.contains(id)) {
        throw std::runtime_error("room server: no acknowledgement of " + line.dump());
    }
    // Taking the acknowledgement out of the map keeps acks_ from growing with each command.
    auto ack = std::move(acks_[id]);
    acks_.erase(id);
    if (!ack.value("ok", false)) throw std::runtime_error("room server refused " + line.dump() + ": " + ack.dump());
    return ack;
}

std::vector<nlohmann::json> RoomServer::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t RoomServer::mark() const {
    std::lock_guard lock(mutex_);
    // For example, a mark of 5 makes matching or wait_for from 5 skip the first five events.
    return events_.size();
}

std::vector<nlohmann::json> RoomServer::matching(const nlohmann::json& match, std::size_t from) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> found;
    for (std::size_t i = from; i < events_.size(); ++i) {
        if (holds_fields(events_[i], match)) found.push_back(events_[i]);
    }
    return found;
}

std::optional<nlohmann::json> RoomServer::wait_for(const nlohmann::json& match, std::size_t from,
                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    // Rescans from `from` on every wake. It returns nullopt on timeout, or once the server's
    // output has ended without a match.
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < events_.size(); ++i) {
            if (holds_fields(events_[i], match)) {
                found = events_[i];
                return true;
            }
        }
        return output_ended_;
    });
    return found;
}

}  // namespace vexa::testing
