/*
 * Tests the peer config readers. The object and array forms, including mixes of the two in the
 * candidates, must give the same Config. Every malformed text must give the single format error.
 * An argument that is not a string must give the argument error rather than the format one.
 */
#include "udp/peer_config.hpp"

#include <gtest/gtest.h>

namespace vexa::udp {
namespace {

// The parser only checks that these fields are strings, so their content matters here only for the
// equality check.
const char* const PEER = "0123456789abcdef0123456789abcdef";
const char* const CONTEXT = "fedcba9876543210fedcba9876543210";
const char* const MASTER = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The record both forms in the first test must yield; the second candidate's port 0 is accepted by
// the parser.
Config expected_config() {
    return Config{.peer_id = PEER,
                  .context = CONTEXT,
                  .master = MASTER,
                  .initiator = true,
                  .candidates = {{"10.0.0.2", 4000}, {"::1", 0}}};
}

TEST(PeerConfig, ObjectAndArrayFormsGiveTheSameRecord) {
    // The keys are out of order, the candidates mix the object and array forms, and an unknown
    // "extra" key holds nested values; the parser must accept all of these.
    const std::string object = std::string(R"({"candidates":[{"port":4000,"ip":"10.0.0.2"},["::1",0]],"peerId":")") + PEER +
                               R"(","context":")" + CONTEXT + R"(","master":")" + MASTER +
                               R"(","initiator":true,"extra":{"any":[1,2]}})";
    const std::string array = std::string(R"([")") + PEER + R"(",")" + CONTEXT + R"(",")" + MASTER +
                              R"(",true,[["10.0.0.2",4000],{"ip":"::1","port":0}]])";
    EXPECT_EQ(parse_peer_config(object), expected_config());
    // Whitespace around the value is accepted, unlike a second value after the first (see the next
    // test).
    EXPECT_EQ(parse_peer_config(" \n" + array + "\t "), expected_config());
}

TEST(PeerConfig, EveryMalformedTextGivesTheFormatText) {
    // head holds the first three string fields in array form, shared by most cases below.
    const std::string head = std::string(R"(")") + PEER + R"(",")" + CONTEXT + R"(",")" + MASTER + R"(")";
    const std::string cases[] = {
        "[" + head + ",true,[],6]",                                          // sixth element
        "[" + head + ",true]",                                               // four elements
        "[" + head + ",1,[]]",                                               // initiator not a bool
        "[" + head + ",true,{}]",                                            // candidates not an array
        "[" + head + ",true,[[\"1.2.3.4\",65536]]]",                         // port out of range
        "[" + head + ",true,[[\"1.2.3.4\",-1]]]",                            // negative port
        "[" + head + ",true,[[\"1.2.3.4\",80.0]]]",                          // port with a fraction
        "[" + head + ",true,[[\"1.2.3.4\",\"80\"]]]",                        // port as text
        "[" + head + ",true,[[\"1.2.3.4\",80,1]]]",                          // candidate of three
        "[" + head + ",true,[{\"ip\":\"1.2.3.4\"}]]",                        // port missing
        "[" + head + ",true,[{\"ip\":\"1.2.3.4\",\"port\":1,\"port\":2}]]",  // repeated key
        "[" + head + ",true,[[1234,80]]]",                                   // ip not text
        "[" + head + ",true,[]] []",                                         // something after
        std::string(R"({"peerId":")") + PEER + R"(","peerId":")" + PEER + R"(","context":")" + CONTEXT +
            R"(","master":")" + MASTER + R"(","initiator":true,"candidates":[]})",  // repeated peerId
        std::string(R"({"context":")") + CONTEXT + R"(","master":")" + MASTER +
            R"(","initiator":true,"candidates":[]})",  // peerId missing
        "\"text\"",
        "not json",
    };
    for (const auto& text : cases) {
        const auto config = parse_peer_config(text);
        ASSERT_FALSE(config) << text;
        // Every failure shares one text, so a caller cannot tell which rule was broken.
        EXPECT_EQ(config.error(), "参数格式无效") << text;
    }
}

TEST(PeerConfig, ArgumentMustBeAJsonString) {
    // An empty argument list and a non-string first argument both fail in arg_string with "参数无效",
    // before any parsing.
    EXPECT_EQ(read_peer_config(nlohmann::json::array()).error(), "参数无效");
    EXPECT_EQ(read_peer_config(nlohmann::json::array({42})).error(), "参数无效");
    // A string that is valid JSON but not a record passes arg_string and fails in the parser, so
    // the error becomes the format text.
    EXPECT_EQ(read_peer_config(nlohmann::json::array({"{}"})).error(), "参数格式无效");
}

}  // namespace
}  // namespace vexa::udp
