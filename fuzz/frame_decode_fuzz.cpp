// Plain-frame decoding: whatever decodes must encode back to exactly the same bytes.
#include <cstdlib>

#include "wire/frame.hpp"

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
