// The golden frames that the page's codec tests read too: both sides must take the same bytes
// the same way (where their rules differ, the index says so).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "wire/control.hpp"
#include "wire/frame.hpp"
#include "wire/test_helpers.hpp"

namespace vexa::wire {
namespace {

const std::string FRAMES_DIR = std::string(VEXA_SOURCE_DIR) + "/tests/golden/frames/";

Bytes read_file(const std::string& name) {
    std::ifstream in(FRAMES_DIR + name, std::ios::binary);
    // A missing file reads as no bytes, which the empty check in the test then catches.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes part(const nlohmann::json& entry, const char* text_key, const std::string& hex_key) {
    // A hex key, when present, wins over the text key. An absent text key gives an empty part.
    if (entry.contains(hex_key)) return testing::from_hex(entry[hex_key].get<std::string>());
    const std::string text = entry.value(text_key, std::string());
    return Bytes(text.begin(), text.end());
}

TEST(GoldenFrames, NativeCodecTakesEachFrameAsTheIndexSays) {
    const auto index = testing::read_json(FRAMES_DIR + "index.json");
    // Requiring more than 30 entries makes a truncated or empty index fail instead of passing with
    // nothing checked.
    ASSERT_GT(index["frames"].size(), 30u);
    for (const auto& entry : index["frames"]) {
        const std::string file = entry["file"];
        SCOPED_TRACE(file);
        const Bytes bytes = read_file(file);
        ASSERT_FALSE(bytes.empty());
        const auto& native = entry["native"];
        const auto packet = decode_frame(bytes);
        // When decoding fails, this default result is never read, because the packet error is
        // chosen first below.
        const auto control = packet ? parse_control(packet->control) : std::expected<ControlMap, std::string>();
        if (native.is_object()) {
            // The first failing stage names the outcome: the frame error, else the control error,
            // else "accepted". An entry expecting an error fails on "accepted".
            const std::string got = !packet ? packet.error() : !control ? control.error() : "accepted";
            EXPECT_EQ(got, native["error"].get<std::string>());
            continue;
        }
        ASSERT_EQ(native, "accept");
        ASSERT_TRUE(packet) << packet.error();
        ASSERT_TRUE(control) << control.error();
        EXPECT_EQ(packet->kind, entry["kind"].get<int>());
        EXPECT_EQ(packet->control, part(entry, "control", "controlHex"));
        EXPECT_EQ(packet->body, part(entry, "body", "bodyHex"));
        std::map<std::string, std::string> fields;
        // Collecting into a std::map makes field order irrelevant; a repeated key keeps its first
        // value.
        for (const auto& [key, value] : *control) fields.emplace(key, value);
        EXPECT_EQ(fields, (entry["fields"].get<std::map<std::string, std::string>>()));
        const auto again = encode_frame(*packet);
        ASSERT_TRUE(again);
        // An accepted frame must re-encode to the file's exact bytes.
        EXPECT_EQ(*again, bytes) << "encodes back to the same bytes";
    }
}

}  // namespace
}  // namespace vexa::wire
