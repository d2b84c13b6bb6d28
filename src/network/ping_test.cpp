/*
 * Checks the exact ping body. Sixteen scripted 0xAB bytes give a 32-hex id of repeated "ab", and
 * the wall clock follows it unquoted. A negative clock becomes 0.
 */
#include "network/ping.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wire/hex_id.hpp"

namespace vexa::network {
namespace {

TEST(PingPacket, FreshIdAndTheWallClockInThatKeyOrder) {
    base::ScriptedRandom random;
    random.push(std::vector<std::uint8_t>(16, 0xAB));
    const auto ping = make_ping_packet(random, 1700000000123);
    EXPECT_EQ(ping.kind, wire::KIND_PING);
    EXPECT_TRUE(ping.control.empty());
    EXPECT_EQ(wire::text_of(ping.body), R"({"pingId":"abababababababababababababababab","sentAtMs":1700000000123})");

    // The second ping draws from the random source again, so its id must be valid hex and differ
    // from the first.
    const auto next = nlohmann::json::parse(wire::text_of(make_ping_packet(random, 5).body));
    EXPECT_TRUE(wire::is_hex_id(next.at("pingId").get<std::string>()));
    EXPECT_NE(next.at("pingId"), "abababababababababababababababab");
}

TEST(PingPacket, AWallClockBefore1970GivesZero) {
    base::ScriptedRandom random;
    const auto body = nlohmann::json::parse(wire::text_of(make_ping_packet(random, -42).body));
    EXPECT_EQ(body.at("sentAtMs"), 0);
}

}  // namespace
}  // namespace vexa::network
