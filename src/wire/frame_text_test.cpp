/*
 * Checks the order in which read_frame_text refuses input (limit, then base64, then the frame
 * checks), using a plain and a sealed encoding of one PING packet.
 */
#include "wire/frame_text.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "wire/frame.hpp"
#include "wire/sealed_frame.hpp"

namespace vexa::wire {
namespace {

const Packet PING = make_packet(KIND_PING, "", Bytes(8, 7));

TEST(FrameText, LimitThenBase64ThenTheFrameChecks) {
    const auto frame = encode_frame(PING).value();
    const auto key = Bytes(32, 1);
    // decode_frame refuses the sealed frame for its flag without using any key, so the key and key
    // id here are arbitrary.
    auto sealer = new_cipher_direction(std::span<const std::uint8_t, 32>(key.data(), 32), KeyId{1, 2, 3, 4});
    const auto sealed = encode_sealed_frame(sealer, PING).value();
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> error;  // nothing: the text decodes or is over the limit
    };
    // 100000 'A' characters are valid base64 and pass the limit, but their bytes do not start with
    // the magic. One more character is not decoded at all, so even '!' text gives no error.
    const Case cases[] = {
        {"over the limit, not even base64", std::string(MAX_SEND_TEXT + 1, '!'), std::nullopt},
        {"at the limit: decoded and checked", std::string(MAX_SEND_TEXT, 'A'), "Invalid frame header"},
        {"not the alphabet", "@@@@", "报文无效"},
        {"inner blank", "AAAA AAAA", "报文无效"},
        {"unpadded", "QUI", "报文无效"},
        {"sealed frame", base::encode_base64(sealed), "Encrypted frame"},
        {"truncated frame", base::encode_base64(ByteView(frame).first(frame.size() - 1)), "Truncated frame"},
    };
    for (const auto& c : cases) {
        const auto read = read_frame_text(c.text);
        if (c.error) {
            EXPECT_EQ(read, std::unexpected(*c.error)) << c.name;
        } else {
            ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
            // Over the limit: a success holding no packet.
            EXPECT_FALSE(read->has_value()) << c.name;
        }
    }
}

TEST(FrameText, APlainFrameComesBackAsItsPacket) {
    const auto read = read_frame_text(base::encode_base64(encode_frame(PING).value()));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, PING);
}

}  // namespace
}  // namespace vexa::wire
