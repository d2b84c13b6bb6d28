// The settings reader on any bytes; whatever it accepts must write and read back unchanged.
//
// max_len 4096: the file has no length limit of its own; 4,096 bytes pass every field's
// (a host of 253 bytes, a nickname of 32 characters).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto settings = vexa::main::parse_settings(text);
    if (!settings) return 0;
    const auto again = vexa::main::parse_settings(vexa::main::settings_to_json(*settings));
    if (!again || !(*again == *settings)) std::abort();
    (void)vexa::main::normalise_settings(*settings);
    return 0;
}
