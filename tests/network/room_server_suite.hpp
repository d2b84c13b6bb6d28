#pragma once
// A test suite with one local room server for all its tests; every test starts with the server's
// switches at their defaults. The server's test CA is trusted through SSL_CERT_FILE.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "link_harness.hpp"
#include "support/room_server.hpp"

namespace vexa::network::testing {

// Limits short enough to be crossed quickly; every other limit keeps its real value, so that a
// loaded machine cannot end a link early at a step the test is not about.
inline constexpr LinkTimings SHORT_HEARTBEAT{.heartbeat_interval = 200ms, .heartbeat_timeout = 600ms};

class RoomServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new vexa::testing::RoomServer();
        ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { server_->reset_faults(); }

    static vexa::testing::RoomServer& server() { return *server_; }

    // "TCP" reaches the TCP listener, "HTTP" and "HTTPS" the WebSocket endpoints.
    static LinkSettings settings(const std::string& transport) {
        const char* listener = transport == "TCP" ? "tcp" : transport == "HTTPS" ? "https" : "http";
        return {server_->host(), server_->port(listener), transport};
    }

    // Connects and waits for the server's confirmation and its reply on the page; the server's
    // number of the connection.
    static int confirmed(LinkHarness& harness, const LinkSettings& settings, std::size_t from) {
        harness.connect(settings);
        const auto phase = server().wait_for({{"event", "phase"}, {"phase", "confirmed"}}, from);
        EXPECT_TRUE(phase.has_value());
        EXPECT_TRUE(harness.wait_packets(1));
        return phase ? phase->at("conn").get<int>() : -1;
    }

private:
    static inline vexa::testing::RoomServer* server_ = nullptr;
};

}  // namespace vexa::network::testing
