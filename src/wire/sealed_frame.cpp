/*
 * Seals packets into authenticated frames and opens them, joining the frame header helpers to a
 * cipher direction's seal and open. Encoding writes the plain header first and passes it as
 * additional authenticated data over control and body. Opening checks the header against the
 * frame, sizes the packet buffers from its lengths and lets the direction decrypt into them. The
 * _into forms reuse caller buffers, and a failed open wipes and empties them.
 */
#include "wire/sealed_frame.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <openssl/crypto.h>

#include "wire/error_text.hpp"
#include "wire/frame.hpp"

namespace vexa::wire {

std::expected<Bytes, std::string> seal_payload(CipherDirection& send, ByteView aad, ByteView plaintext) {
    // Refused before allocating or touching the direction.
    if (plaintext.size() > MAX_GCM_INPUT) return fail(error_text::encryption_failed);
    // A 2-byte plaintext gives 12 + 2 + 16 = 30 bytes, the exact room seal requires.
    Bytes sealed(GCM_NONCE_LEN + plaintext.size() + GCM_TAG_LEN);
    const std::array<ByteView, 1> parts{plaintext};
    if (auto done = send.seal(aad, parts, sealed); !done) return std::unexpected(std::move(done.error()));
    return sealed;
}

std::expected<Bytes, std::string> encode_sealed_frame(CipherDirection& send, const Packet& packet) {
    // For 5 control and 10 body bytes this is 17 + 5 + 10 + 28 = 60.
    Bytes frame(HEADER_LEN + packet.control.size() + packet.body.size() + SEAL_OVERHEAD);
    if (auto done = encode_sealed_frame_into(send, packet, frame); !done) return std::unexpected(std::move(done.error()));
    return frame;
}

std::expected<std::size_t, std::string> encode_sealed_frame_into(CipherDirection& send, const Packet& packet,
                                                                 std::span<std::uint8_t> out) {
    // A zero kind or too-long lengths fail here, before any counter value is used.
    auto header = write_frame_header(packet, true);
    if (!header) return std::unexpected(std::move(header.error()));
    const std::size_t size = HEADER_LEN + packet.control.size() + packet.body.size() + SEAL_OVERHEAD;
    // Checked before sealing, so room that is too small uses no counter.
    if (out.size() < size) return fail(error_text::encryption_failed);
    std::copy(header->begin(), header->end(), out.begin());
    const std::array<ByteView, 2> parts{ByteView(packet.control), ByteView(packet.body)};
    // Exactly the sealed length, so bytes of `out` past the frame stay untouched.
    const auto sealed = out.subspan(HEADER_LEN, size - HEADER_LEN);
    if (auto done = send.seal(*header, parts, sealed); !done) return std::unexpected(std::move(done.error()));
    return size;
}

std::expected<Packet, std::string> open_sealed_frame(CipherDirection& receive, ByteView frame, ReplayMode mode) {
    Packet packet;
    if (auto opened = open_sealed_frame_into(receive, frame, mode, packet); !opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return packet;
}

namespace {

// A refused frame leaves nothing of the frame opened before it: the kept buffers are wiped as far
// as either frame reached (shrinking a buffer keeps its old bytes) and emptied.
void discard(Packet& packet, std::size_t control_held, std::size_t body_held) {
    // Growing back to the larger of the old and new sizes makes the cleanse cover every byte
    // either frame placed in the storage. `held` was the size before the open, so it is within the
    // capacity.
    for (auto [buffer, held] : {std::pair{&packet.control, control_held}, std::pair{&packet.body, body_held}}) {
        buffer->resize(std::max(buffer->size(), held));
        // OPENSSL_cleanse is not removed by the optimizer the way a plain memset of dead data can
        // be.
        OPENSSL_cleanse(buffer->data(), buffer->size());
        buffer->clear();
    }
    packet.kind = 0;
}

std::expected<void, std::string> open_checked(CipherDirection& receive, ByteView frame, ReplayMode mode, Packet& packet) {
    auto total = check_frame_header(frame);
    if (!total) return std::unexpected(std::move(total.error()));
    // The frame must be exactly the declared total; a missing or extra byte gives "Truncated
    // frame".
    if (*total != frame.size()) return fail(error_text::truncated_frame);
    // The flag is checked before any buffer is resized.
    if (frame[OFFSET_ENCRYPTED] != 1) return fail(error_text::cipher_mismatch);

    packet.kind = frame[OFFSET_KIND];
    // The checked header and the exact total bound these lengths by the frame's own size.
    packet.control.resize(get_u32(&frame[OFFSET_CONTROL_LENGTH]));
    packet.body.resize(get_u32(&frame[OFFSET_BODY_LENGTH]));
    const std::array<std::span<std::uint8_t>, 2> plaintext{std::span(packet.control), std::span(packet.body)};
    return receive.open(frame.first(HEADER_LEN), frame.subspan(HEADER_LEN), plaintext, mode);
}

}  // namespace

std::expected<void, std::string> open_sealed_frame_into(CipherDirection& receive, ByteView frame, ReplayMode mode,
                                                        Packet& packet) {
    // Taken before open_checked resizes the buffers, so discard knows how far the previous frame
    // reached.
    const std::size_t control_held = packet.control.size();
    const std::size_t body_held = packet.body.size();
    auto opened = open_checked(receive, frame, mode, packet);
    if (!opened) discard(packet, control_held, body_held);
    return opened;
}

}  // namespace vexa::wire
