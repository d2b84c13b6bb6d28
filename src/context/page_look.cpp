/*
 * Reads two values from page text with plain string scans. page_background strips comments, finds
 * the first :root rule and reads its --bg declaration as a hex colour. page_language lower-cases
 * the document to find the <html> tag and its lang attribute, then copies the value from the
 * original text at the same offsets. read_page_look decodes /style.css and /index.html from the
 * table and gives each to its reader; a file that does not decode leaves that field empty.
 */
#include "context/page_look.hpp"

#include <algorithm>
#include <cctype>

namespace vexa::context {

namespace {

constexpr std::string_view BLANKS = " \t\r\n\f";
constexpr std::size_t MAX_LANGUAGE_TAG = 35;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// Each comment becomes one space, so tokens on either side stay apart. An unclosed comment drops
// the rest of the text.
std::string without_comments(std::string_view css) {
    std::string out;
    for (std::size_t i = 0; i < css.size();) {
        if (css.substr(i, 2) == "/*") {
            const auto end = css.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            i = end + 2;
            out += ' ';
        } else {
            out += css[i++];
        }
    }
    return out;
}

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f') return static_cast<std::uint8_t>(lower - 'a' + 10);
    return std::nullopt;
}

// Only '#rgb' and '#rrggbb' are accepted. In the short form each digit serves as both high and low
// nibble, so '#abc' gives 0xaa, 0xbb, 0xcc.
std::optional<RgbColour> hex_colour(std::string_view text) {
    if (text.empty() || text[0] != '#' || (text.size() != 4 && text.size() != 7)) return std::nullopt;
    const bool shortened = text.size() == 4;
    std::uint8_t channels[3];
    for (int channel = 0; channel < 3; ++channel) {
        const auto high = hex_digit(text[1 + channel * (shortened ? 1 : 2)]);
        const auto low = hex_digit(text[shortened ? 1 + channel : 2 + channel * 2]);
        if (!high || !low) return std::nullopt;
        channels[channel] = static_cast<std::uint8_t>(*high * 16 + *low);
    }
    return RgbColour{channels[0], channels[1], channels[2]};
}

// True when the text before at, blanks aside, is empty or ends in ';'. This keeps a name inside a
// value, such as the --bg in 'var(--bg)', from counting as a declaration.
bool starts_declaration(std::string_view block, std::size_t at) {
    const auto before = block.substr(0, at).find_last_not_of(BLANKS);
    return before == std::string_view::npos || block[before] == ';';
}

bool is_tag_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::optional<RgbColour> page_background(std::string_view style_sheet) {
    const std::string css = without_comments(style_sheet);
    // Only the first ':root' counts, and only when nothing but blanks lies before its '{'. A rule
    // such as ':root .x {' is refused.
    const auto root = css.find(":root");
    if (root == std::string::npos) return std::nullopt;
    const auto open = css.find('{', root);
    if (open == std::string::npos || !trim(std::string_view(css).substr(root + 5, open - root - 5)).empty())
        return std::nullopt;
    const auto close = css.find('}', open);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view block = std::string_view(css).substr(open + 1, close - open - 1);
    // Each occurrence of '--bg' is tried, and '--bg-soft' is skipped because the next non-blank
    // after the name is '-'. The first real declaration decides: its value runs to the next ';' or
    // the end of the block and is trimmed, so '--bg : #0c0c0f ;' gives '#0c0c0f'. A value that is
    // not hex gives nothing, with no later match tried.
    for (auto at = block.find("--bg"); at != std::string_view::npos; at = block.find("--bg", at + 1)) {
        const auto colon = block.find_first_not_of(BLANKS, at + 4);
        if (colon == std::string_view::npos || block[colon] != ':' || !starts_declaration(block, at)) continue;
        const auto end = block.find(';', colon);
        return hex_colour(trim(block.substr(colon + 1, end == std::string_view::npos ? block.npos : end - colon - 1)));
    }
    return std::nullopt;
}

std::optional<std::string> page_language(std::string_view document) {
    // tolower maps one byte to one byte, so every position in text is the same position in
    // document, which the copy of the original value relies on.
    const std::string text = lower(document);
    std::size_t at = 0;
    // When '<html' is not followed by '>' or a blank, as in '<htmlx', the search resumes one
    // position further on.
    for (;; ++at) {
        at = text.find("<html", at);
        if (at == std::string::npos) return std::nullopt;
        const char next = at + 5 < text.size() ? text[at + 5] : '\0';
        if (next == '>' || BLANKS.find(next) != std::string_view::npos) break;
    }
    const auto end = text.find('>', at);
    if (end == std::string::npos) return std::nullopt;
    const std::string_view tag = std::string_view(text).substr(at + 5, end - at - 5);
    for (auto name = tag.find("lang"); name != std::string_view::npos; name = tag.find("lang", name + 1)) {
        // Only the character before the name is tested, so 'data-lang' and 'xml:lang' are passed
        // over.
        if (name == 0 || BLANKS.find(tag[name - 1]) == std::string_view::npos) continue;  // part of another name
        auto equals = tag.find_first_not_of(BLANKS, name + 4);
        if (equals == std::string_view::npos || tag[equals] != '=') continue;
        auto value = tag.find_first_not_of(BLANKS, equals + 1);
        if (value == std::string_view::npos) return std::nullopt;
        std::size_t length = 0;
        // A quoted value runs to the same quote character and fails if that quote is never closed.
        // An unquoted value runs to the next blank or the end of the tag.
        if (tag[value] == '"' || tag[value] == '\'') {
            const auto closing = tag.find(tag[value], value + 1);
            if (closing == std::string_view::npos) return std::nullopt;
            length = closing - value - 1;
            ++value;
        } else {
            const auto stop = tag.find_first_of(BLANKS, value);
            length = (stop == std::string_view::npos ? tag.size() : stop) - value;
        }
        // The tag as the document wrote it, not lower-cased.
        const std::string_view original = document.substr(at + 5 + value, length);
        if (original.empty() || original.size() > MAX_LANGUAGE_TAG || !std::all_of(original.begin(), original.end(), is_tag_character))
            return std::nullopt;
        return std::string(original);
    }
    return std::nullopt;
}

PageLook read_page_look(const PageAssets& page) {
    PageLook look;
    if (const auto css = page.look_up("/style.css"))
        look.background = page_background(std::string_view(reinterpret_cast<const char*>(css->data()), css->size()));
    if (const auto html = page.look_up("/index.html"))
        look.language = page_language(std::string_view(reinterpret_cast<const char*>(html->data()), html->size()));
    return look;
}

}  // namespace vexa::context
