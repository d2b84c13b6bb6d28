// Control-header parsing: an accepted header is UTF-8, within the limit, ends with a line feed, and
// every value the map holds lies inside the given bytes.
//
// max_len 4097: one byte over the control header's limit.
#include <cstdlib>

#include "base/utf8.hpp"
#include "wire/control.hpp"
#include "wire/frame.hpp"

static_assert(4097 == vexa::wire::MAX_CONTROL_LEN + 1);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vexa::wire;
    const ByteView input(data, size);
    const auto map = parse_control(input);
    if (!map) return 0;
    if (!vexa::base::is_valid_utf8(input) || size > MAX_CONTROL_LEN || (size > 0 && data[size - 1] != '\n')) std::abort();
    const char* begin = reinterpret_cast<const char*>(data);
    for (const auto& [key, value] : *map) {
        if (key.empty() || key.data() < begin || value.data() + value.size() > begin + size) std::abort();
        if (map->find(key) != value) std::abort();
    }
    return 0;
}
