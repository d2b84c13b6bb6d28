#pragma once
// What the window takes from the page before the page itself has loaded: its background colour,
// so no light window shows before the dark page, and its language, which the web engine uses for
// its own texts (form validation bubbles). Both are read from the embedded page, which stays their
// one source.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context/page_assets.hpp"

namespace vexa::context {

struct RgbColour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const RgbColour&) const = default;
};

struct PageLook {
    std::optional<RgbColour> background;  // nothing: the engine's own
    std::optional<std::string> language;  // a language tag such as "zh-CN"; nothing: the system's
};

// The value of the custom property `--bg` in the style sheet's `:root` rule, when it is a colour
// written as #rgb or #rrggbb.
std::optional<RgbColour> page_background(std::string_view style_sheet);

// The `lang` attribute of the document's <html> element, when it is a plain language tag.
std::optional<std::string> page_language(std::string_view document);

// Both, from "/style.css" and "/index.html" of the page.
PageLook read_page_look(const PageAssets& page);

}  // namespace vexa::context
