/*
 * Builds and checks the 17-byte frame header, and turns a packet into a plain frame and back.
 * write_frame_header fills the header from a packet's sizes and then runs check_frame_header on
 * it, so encoding and decoding refuse the same headers. decode_frame validates the header,
 * requires the buffer to be exactly the declared total and plain, and only then splits control
 * from body.
 */
#include "wire/frame.hpp"

#include <algorithm>
#include <limits>

#include "wire/error_text.hpp"

namespace vexa::wire {

namespace {

// Sizes beyond 32 bits must not wrap into small, valid-looking lengths.
std::uint32_t saturate_u32(std::uint64_t value) {
    // Example: a size of 2^32 + 5 becomes 0xFFFFFFFF rather than 5, which check_frame_header then
    // refuses as over the limits.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::expected<std::uint32_t, std::string> check_frame_header(ByteView frame) {
    // The field checks run before the length checks, so a header with kind 0 and a bad length
    // reports the header error.
    if (frame.size() < HEADER_LEN || frame[0] != 0xFC || frame[1] != 0xFC || frame[OFFSET_VERSION] != FRAME_VERSION ||
        frame[OFFSET_KIND] == 0 || frame[OFFSET_ENCRYPTED] > 1) {
        return fail(error_text::invalid_frame_header);
    }
    // Lengths are widened to 64 bits so the sum cannot wrap: control 0xFFFFFFFF with total 16
    // would match in 32-bit arithmetic, since 17 + 0xFFFFFFFF wraps to 16, but here it fails the
    // limit.
    const std::uint64_t control_length = get_u32(&frame[OFFSET_CONTROL_LENGTH]);
    const std::uint64_t body_length = get_u32(&frame[OFFSET_BODY_LENGTH]);
    if (control_length > MAX_CONTROL_LEN || body_length > MAX_BODY_LEN) return fail(error_text::invalid_frame_length);
    // Example: control 3 and body 0 need a total of 17 + 3 + 28 = 48 when sealed, and 20 when
    // plain.
    const std::uint64_t expected_total =
        HEADER_LEN + control_length + body_length + (frame[OFFSET_ENCRYPTED] == 1 ? SEAL_OVERHEAD : 0);
    const std::uint32_t total_length = get_u32(&frame[OFFSET_TOTAL_LENGTH]);
    if (expected_total != total_length) return fail(error_text::invalid_frame_length);
    return total_length;
}

std::expected<FrameHeaderBytes, std::string> write_frame_header(const Packet& packet, bool encrypted) {
    const std::uint64_t total = std::uint64_t{HEADER_LEN} + packet.control.size() + packet.body.size() +
                                (encrypted ? SEAL_OVERHEAD : 0);
    FrameHeaderBytes header{};
    header[0] = static_cast<std::uint8_t>(FRAME_MAGIC >> 8);
    header[1] = static_cast<std::uint8_t>(FRAME_MAGIC);
    put_u32(&header[OFFSET_TOTAL_LENGTH], saturate_u32(total));
    put_u32(&header[OFFSET_CONTROL_LENGTH], saturate_u32(packet.control.size()));
    put_u32(&header[OFFSET_BODY_LENGTH], saturate_u32(packet.body.size()));
    header[OFFSET_VERSION] = FRAME_VERSION;
    header[OFFSET_KIND] = packet.kind;
    header[OFFSET_ENCRYPTED] = encrypted ? 1 : 0;
    // Kind 0 reports the header error even with an oversized body, because the field checks run
    // first.
    if (auto checked = check_frame_header(header); !checked) return std::unexpected(std::move(checked.error()));
    return header;
}

std::expected<Bytes, std::string> encode_frame(const Packet& packet) {
    auto header = write_frame_header(packet, false);
    if (!header) return std::unexpected(std::move(header.error()));
    Bytes frame;
    frame.reserve(HEADER_LEN + packet.control.size() + packet.body.size());
    frame.insert(frame.end(), header->begin(), header->end());
    frame.insert(frame.end(), packet.control.begin(), packet.control.end());
    frame.insert(frame.end(), packet.body.begin(), packet.body.end());
    return frame;
}

std::expected<Packet, std::string> decode_frame(ByteView frame) {
    auto total = check_frame_header(frame);
    if (!total) return std::unexpected(std::move(total.error()));
    // Both short and long buffers stop here, so the subspans below stay inside the frame and the
    // body is exactly body-length bytes.
    if (*total != frame.size()) return fail(error_text::truncated_frame);
    // The flag is checked only after the count, so a sealed frame of the wrong size reports the
    // count.
    if (frame[OFFSET_ENCRYPTED] == 1) return fail(error_text::encrypted_frame);
    const std::size_t control_length = get_u32(&frame[OFFSET_CONTROL_LENGTH]);
    return make_packet(frame[OFFSET_KIND], frame.subspan(HEADER_LEN, control_length),
                       frame.subspan(HEADER_LEN + control_length));
}

}  // namespace vexa::wire
