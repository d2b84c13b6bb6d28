#pragma once
// The local room server (tools/room-server, on node) as a child process of a test: its ports and CA
// file, control lines on its standard input, and the view events it prints.
//
//   RoomServer server;                                  // started, first line read
//   server.set_faults({{"noPongs", true}});
//   const auto mark = server.mark();
//   ... run the client ...
//   server.wait_for({{"event", "end"}, {"orderly", true}}, mark);
//
// The server stops when this object is destroyed (its standard input closes), and also when the test
// process dies.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::testing {

class RoomServer {
public:
    // `args` are extra command-line options of the server (see its README).
    explicit RoomServer(std::vector<std::string> args = {});
    ~RoomServer();
    RoomServer(const RoomServer&) = delete;
    RoomServer& operator=(const RoomServer&) = delete;

    // The first line: {"event":"listening","host":…,"tcp":…,"http":…,"https":…,"udp":…,"caFile":…}.
    const nlohmann::json& listening() const { return listening_; }
    std::string host() const { return listening_.at("host"); }
    std::uint16_t port(const char* listener) const { return listening_.at(listener).get<std::uint16_t>(); }
    // Null without HTTPS.
    std::string ca_file() const {
        const auto& file = listening_.at("caFile");
        return file.is_string() ? file.get<std::string>() : std::string();
    }

    // Sends one control line and waits for its acknowledgement (throws when it is refused or late).
    nlohmann::json command(nlohmann::json line);
    void set_faults(const nlohmann::json& faults) { command({{"cmd", "set"}, {"faults", faults}}); }
    void reset_faults() { command({{"cmd", "reset"}}); }
    // The snapshot of connections, clients and rooms.
    nlohmann::json snapshot() { return command({{"cmd", "view"}}); }

    // View events, in the order printed.
    std::vector<nlohmann::json> events() const;
    // The count of events so far: waits and queries from a mark see only later events.
    std::size_t mark() const;
    // Events from `from` on that hold every field of `match` with an equal value.
    std::vector<nlohmann::json> matching(const nlohmann::json& match, std::size_t from = 0) const;
    // The first such event, waiting for it up to `timeout`.
    std::optional<nlohmann::json> wait_for(const nlohmann::json& match, std::size_t from = 0,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void read_output();
    void stop();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::thread reader_;
    nlohmann::json listening_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
    std::map<std::int64_t, nlohmann::json> acks_;
    std::int64_t next_id_ = 1;
    bool output_ended_ = false;
};

}  // namespace vexa::testing
