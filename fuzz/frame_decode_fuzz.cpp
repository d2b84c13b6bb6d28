// Plain-frame decoding: whatever decodes must encode back to exactly the same bytes.
//
// max_len 69650: one byte over the largest plain frame.
#include <cstdlib>

#include "wire/frame.hpp"

static_assert(69650 == vexa::wire::MAX_PLAIN_FRAME_LEN + 1);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa::wire;
    const ByteView input(data, size);
    const auto header = check_frame_header(input);
    const auto packet = decode_frame(input);
    if (!packet) return 0;
    if (!header || *header != size) std::abort();
    const auto again = encode_frame(*packet);
    if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end())) std::abort();
    return 0;
}
