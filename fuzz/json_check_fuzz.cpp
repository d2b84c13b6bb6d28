// The save texts' JSON check on any bytes, against a full parser's verdict on the same text.
//
// max_len 262145: one byte over the largest save text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_check.hpp"
#include "base/utf8.hpp"
#include "extensions/secure_store.hpp"

static_assert(262145 == vexa::extensions::MAX_SAVE_TEXT + 1);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The parser also judges the encoding, which the check leaves to its caller, and it takes a
    // NUL byte for the end of the text, where the check refuses it.
    if (!vexa::base::is_valid_utf8({data, size})) return 0;
    if (text.find('\0') != std::string_view::npos) {
        if (vexa::base::is_json_object_text(text)) std::abort();
        return 0;
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    const bool parser = !text.starts_with("\xEF\xBB\xBF") && first != std::string_view::npos && text[first] == '{' &&
                        nlohmann::json::accept(text);
    if (vexa::base::is_json_object_text(text) != parser) std::abort();
    return 0;
}
