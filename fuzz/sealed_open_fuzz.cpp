// Opening sealed frames under a fixed key in both replay modes. A refused frame must leave the
// direction unchanged; an opened one must seal back to the same bytes with a sender at that counter.
// The seeds in corpus/sealed_open_fuzz were sealed with this key and key id.
//
// max_len 69678: one byte over the largest sealed frame.
#include <array>
#include <cstdlib>

#include "wire/frame.hpp"
#include "wire/sealed_frame.hpp"

static_assert(69678 == vexa::wire::MAX_SEALED_FRAME_LEN + 1);

namespace {

using namespace vexa::wire;

constexpr std::array<std::uint8_t, 32> KEY = {
    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
};
constexpr KeyId KEY_ID = {'f', 'u', 'z', 'z'};

void check(ReplayMode mode, ByteView input) {
    CipherDirection receive = new_cipher_direction(KEY, KEY_ID);
    const auto opened = open_sealed_frame(receive, input, mode);
    if (!opened) {
        if (receive.counter() != 0 || receive.highest() || receive.seen_count() != 0) std::abort();
        return;
    }
    const std::uint64_t counter = get_u64(input.data() + 21);
    if (mode == ReplayMode::stream && (counter != 0 || receive.counter() != 1)) std::abort();
    if (mode == ReplayMode::datagram && receive.highest() != counter) std::abort();
    CipherDirection send = new_cipher_direction(KEY, KEY_ID);
    send.advance_to(counter);
    const auto again = encode_sealed_frame(send, *opened);
    if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end())) std::abort();
    // The same frame a second time is a replay.
    if (open_sealed_frame(receive, input, mode)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    check(ReplayMode::stream, input);
    check(ReplayMode::datagram, input);
    return 0;
}
