/*
 * Parses absolute URL text into a Url the way the WHATWG URL Standard does, and writes it back in
 * serialized form. parse_url trims the input and reads the scheme, then takes one of three paths:
 * file URLs, special or "//" URLs, and everything else. parse_authority splits off credentials and
 * port and passes the host to parse_host, which reads bracketed IPv6, opaque non-special hosts, or
 * lower-cased domains that may turn out to be IPv4 numbers. parse_tail fills path, query and
 * fragment. Each part is stored already encoded, so href and path_text mostly just join the stored
 * texts.
 */
#include "base/url.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vexa::base {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Lower-cases ASCII only; every other byte, including the bytes of UTF-8 characters, passes
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives the value of one hex digit in either case, or -1; callers use the -1 both to stop reading
// and to refuse.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// These are the ports that href leaves out. A scheme listed here is special, as is file, which has
// no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Every byte below space or above '~' is encoded in each set, which covers DEL and all bytes of
// non-ASCII characters; each set then adds its own printable characters.
bool in_set(unsigned char c, EncodeSet set) {
    const auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case EncodeSet::c0_control: return false;
        case EncodeSet::fragment: return any_of(" \"<>`");
        case EncodeSet::query: return any_of(" \"#<>");
        case EncodeSet::special_query: return any_of(" \"#<>'");
        case EncodeSet::path: return any_of(" \"#<>?`{}");
        case EncodeSet::userinfo: return any_of(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

// Encodes byte by byte with upper-case hex, so a space becomes %20 and the two UTF-8 bytes of é
// become %C3%A9; bytes outside the set are copied as they are.
std::string percent_encode(std::string_view text, EncodeSet set) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (in_set(byte, set)) {
            out += '%';
            out += DIGITS[byte >> 4];
            out += DIGITS[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// Only well-formed %XX triples are decoded: "%41" becomes "A", while "%4" and "%zz" stay literal.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The test i + 2 < size makes sure both digit positions exist before they are read.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// These characters end or break a host. Non-special hosts are checked against this set alone.
bool forbidden_in_host(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
// Domains also refuse C0 controls, DEL and '%'. The text is already decoded at this point, so any
// '%' left came from an undecodable sequence or from %25.
bool forbidden_in_domain(char c) {
    const auto u = static_cast<unsigned char>(c);
    return forbidden_in_host(c) || u < 0x20 || u == 0x7f || c == '%';
}

// Splits at every dot and keeps empty parts: "a.b." gives a, b and an empty part, and "" gives one
// empty part. The result is never empty, so callers may always use back().
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// One part of an IPv4 address: decimal, octal after a leading 0, hexadecimal after 0x. Values
// too large for any address are capped; the caller refuses them.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int radix = 10;
    // The "0x" prefix alone leaves empty text and yields 0, and a lone "0" stays decimal.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hex_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        // Capping at 2^40 stops the multiply from overflowing on long digit runs while staying
        // above every IPv4 limit, so such parts are refused later by the caller.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Decides whether a domain must be read as IPv4. One trailing empty part is dropped, so "a.b."
// looks at "b". The domain counts when its last part is all decimal digits or a valid octal or hex
// number; "example.1" counts, and then fails as an address.
bool ends_in_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        // A domain that is a single empty part has nothing to test.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

// Reads up to four dotted parts, where the last part fills all remaining bytes. For "127.1" the
// numbers are 127 and 1 and the limit is 2^24, so address = 1 + (127 << 24), written as 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view text) {
    auto parts = split_dots(text);
    // One trailing dot is allowed and ignored.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    // Every part except the last must fit in one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part covers 5 - n bytes: a limit of 2^32 for one part, and 256 for four parts.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    // Leading parts fill the high bytes in order; the first part goes into bits 24 to 31.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    char out[16];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24), static_cast<unsigned>((address >> 16) & 0xFF),
                  static_cast<unsigned>((address >> 8) & 0xFF), static_cast<unsigned>(address & 0xFF));
    return std::string(out);
}

// Parses the text between brackets into eight 16-bit pieces. compress records the piece index just
// after a "::", and pieces read after it are moved to the end afterwards. c(i) peeks i characters
// ahead and gives -1 past the end.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t at = 0;
    const auto c = [&](std::size_t i = 0) -> int { return at + i < input.size() ? input[at + i] : -1; };
    // A leading ':' must be part of "::"; both colons are consumed and compress starts at piece 1.
    if (c() == ':') {
        if (c(1) != ':') return std::nullopt;
        at += 2;
        compress = ++piece;
    }
    while (c() != -1) {
        // A ninth piece is refused.
        if (piece == 8) return std::nullopt;
        if (c() == ':') {
            // A second "::" is refused.
            if (compress) return std::nullopt;
            ++at;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // A piece takes at most four hex digits; a fifth digit ends this loop and is then refused
        // as an unexpected character.
        while (length < 4 && c() != -1 && hex_value(static_cast<char>(c())) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
            ++at;
            ++length;
        }
        // A dot means the digits just read began an embedded IPv4 address, so the position moves
        // back to reread them as decimal.
        if (c() == '.') {
            if (length == 0) return std::nullopt;
            at -= length;
            // The IPv4 tail needs two pieces, so it must start at piece 6 or earlier.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c() != -1) {
                std::optional<unsigned> part;
                if (numbers_seen > 0) {
                    if (c() != '.' || numbers_seen >= 4) return std::nullopt;
                    ++at;
                }
                if (c() == -1 || !is_digit(static_cast<char>(c()))) return std::nullopt;
                while (c() != -1 && is_digit(static_cast<char>(c()))) {
                    const unsigned digit = static_cast<unsigned>(c() - '0');
                    // A part that starts with 0 may not have more digits, so "01" is refused, and
                    // every part stays within 0 to 255.
                    if (!part) part = digit;
                    else if (*part == 0) return std::nullopt;
                    else part = *part * 10 + digit;
                    if (*part > 255) return std::nullopt;
                    ++at;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        // A ':' must be followed by more text, so a single trailing colon is refused; any other
        // character after a piece is refused too.
        if (c() == ':') {
            ++at;
            if (c() == -1) return std::nullopt;
        } else if (c() != -1) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // Moves the pieces read after "::" to the end. For "1::2": piece 0 is 1, compress is 2, and
    // the 2 lands in piece 2 with piece becoming 3. One swap then moves it to piece 7, giving
    // 1:0:0:0:0:0:0:2.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

// "[…]" with the first longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // best_length starts at 1, so only runs of two or more zero pieces qualify; the strict > keeps
    // the first of several equal runs.
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The piece before the run has already written its ':', so only one more colon is
            // added, or "::" when the run starts at 0. This gives 1::2, ::1 and 1::.
            out += i == 0 ? "::" : ":";
            // Skips the rest of the zero run; the loop's ++i then lands on the piece after it.
            i += best_length - 1;
            continue;
        }
        char piece[8];
        // Writes each piece in lower-case hex with no leading zeros.
        std::snprintf(piece, sizeof piece, "%x", address[i]);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Returns the serialized host, or nothing when the text is not a valid host for this kind of
// scheme.
std::optional<std::string> parse_host(std::string_view text, bool special) {
    if (text.starts_with('[')) {
        if (!text.ends_with(']') || text.size() < 2) return std::nullopt;
        const auto address = parse_ipv6(text.substr(1, text.size() - 2));
        if (!address) return std::nullopt;
        return serialize_ipv6(*address);
    }
    // Non-special hosts are opaque: only forbidden characters are checked, and bytes outside
    // printable ASCII are percent-encoded.
    if (!special) {
        if (std::any_of(text.begin(), text.end(), forbidden_in_host)) return std::nullopt;
        return percent_encode(text, EncodeSet::c0_control);
    }
    // Special hosts are decoded first, so "%41.com" and "A.com" both end up as the domain "a.com".
    std::string domain = percent_decode(text);
    // Names outside ASCII would need the IDNA mapping; they are refused instead.
    if (domain.empty() || std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::nullopt;
    // Lower-casing comes before the forbidden check and the number test, so "0X7F.1" is read the
    // same as "0x7f.1".
    std::transform(domain.begin(), domain.end(), domain.begin(), lower);
    if (std::any_of(domain.begin(), domain.end(), forbidden_in_domain)) return std::nullopt;
    // A domain whose last part is numeric must be a valid IPv4 address, or the host is refused;
    // "0x7f.1" becomes 127.0.0.1.
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

// Dot segments also count in their percent-encoded forms; is_double_dot folds case so %2E matches
// as well.
bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

bool is_double_dot(std::string_view segment) {
    std::string folded(segment);
    std::transform(folded.begin(), folded.end(), folded.begin(), lower);
    return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// The segments of a hierarchical path (after its first slash): "." dropped, ".." climbing.
std::vector<std::string> parse_segments(std::string_view text, bool special) {
    std::vector<std::string> segments;
    std::string buffer;
    for (std::size_t i = 0;; ++i) {
        const bool end = i == text.size();
        // A backslash separates segments only in special URLs.
        if (end || text[i] == '/' || (special && text[i] == '\\')) {
            // ".." removes the previous segment if there is one. At the end of the path it leaves
            // an empty last segment, so "/a/.." serializes as "/" and "/a/b/.." as "/a/".
            if (is_double_dot(buffer)) {
                if (!segments.empty()) segments.pop_back();
                if (end) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                // A trailing "." also keeps the trailing slash: "/a/." becomes "/a/".
                if (end) segments.emplace_back();
            } else {
                // Any other segment is kept, including the empty ones that doubled slashes
                // produce.
                segments.push_back(buffer);
            }
            buffer.clear();
            if (end) return segments;
        } else {
            // Encoding one character at a time is enough, because the encode set works per byte.
            buffer += percent_encode(text.substr(i, 1), EncodeSet::path);
        }
    }
}

// Path, query and fragment of `rest`, which starts where the authority ended (or right after the
// scheme for URLs without one).
void parse_tail(Url& url, std::string_view rest, bool special, bool opaque) {
    // The path ends at the first '?' or '#'; a '?' that comes after '#' stays in the fragment.
    const auto path_end = rest.find_first_of("?#");
    const auto path = rest.substr(0, path_end);
    if (opaque) {
        url.opaque_path = true;
        // An opaque path is kept as one text, with only C0 and non-ASCII bytes encoded.
        url.path = {percent_encode(path, EncodeSet::c0_control)};
    } else if (special || !path.empty()) {
        // One leading slash is dropped before splitting so that it does not produce an empty first
        // segment.
        const bool slash = !path.empty() && (path[0] == '/' || (special && path[0] == '\\'));
        url.path = parse_segments(slash ? path.substr(1) : path, special);
    }
    if (path_end == std::string_view::npos) return;
    rest.remove_prefix(path_end);
    const auto hash = rest.find('#');
    // rest now starts at '?' or '#'. The query runs up to the '#', so its length is hash - 1: in
    // "?q=1#top", hash is 4 and the query is "q=1".
    if (rest[0] == '?')
        url.query = percent_encode(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                                   special ? EncodeSet::special_query : EncodeSet::query);
    if (hash != std::string_view::npos) url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
}

// Credentials, host and port of an authority; false when it is no valid one.
bool parse_authority(Url& url, std::string_view authority, bool special) {
    // The last '@' ends the credentials, so any earlier '@' belongs to them and is encoded as %40.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        // The first ':' splits user name from password, so the password may itself contain ':',
        // which is encoded.
        const auto colon = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string_view::npos) url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
        authority.remove_prefix(at + 1);
    }
    // The host ends at the first colon outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // Brackets hide the colons of an IPv6 literal; the loop stops at the first colon outside them.
    for (std::size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
        if (authority[i] == '[') in_brackets = true;
        else if (authority[i] == ']') in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) colon = i;
    }
    const auto host_text = authority.substr(0, colon);
    if (host_text.empty()) {
        // Only a non-special URL may have an empty host, and then nothing else in its authority.
        if (special || at != std::string_view::npos || colon != std::string_view::npos) return false;
        url.host = std::string();
        return true;
    }
    if (colon != std::string_view::npos) {
        const auto port_text = authority.substr(colon + 1);
        // Accepts digits only and stops as soon as the value passes 65535, so the value cannot
        // overflow. An empty port after ':' is accepted and leaves no port.
        std::uint32_t port = 0;
        for (const char c : port_text) {
            if (!is_digit(c)) return false;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return false;
        }
        if (!port_text.empty() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
    // The host is parsed last, and a bad host fails the whole authority.
    auto host = parse_host(host_text, special);
    if (!host) return false;
    url.host = std::move(*host);
    return true;
}

}  // namespace

std::optional<Url> parse_url(std::string_view input) {
    // Browsers drop C0 controls and spaces around the text, and tabs and line breaks anywhere.
    const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    // Tabs and line breaks are removed from the middle as well, so "ht\ntp:" reads as "http:".
    std::string text;
    for (const char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    const auto colon = text.find(':');
    // The scheme needs at least one character before the first ':', and it must start with a
    // letter; without a ':' there is no absolute URL.
    if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    Url url;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme += lower(c);
    }
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);
    const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    // For special schemes, backslashes count as slashes here as well.
    const bool two_slashes = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);

    // A file URL always gets a host, which is empty when none is given.
    if (url.scheme == "file") {
        url.host = std::string();
        if (two_slashes) {
            rest.remove_prefix(2);
            // The file host ends at a slash, a backslash, '?' or '#'.
            const auto end = std::min(rest.find_first_of("/\\?#"), rest.size());
            if (end > 0) {
                auto host = parse_host(rest.substr(0, end), true);
                if (!host) return std::nullopt;
                url.host = *host == "localhost" ? std::string() : std::move(*host);
            }
            rest.remove_prefix(end);
        }
        // The tail is read as special, so a file URL always gets a path.
        parse_tail(url, rest, true, false);
        return url;
    }
    if (special || two_slashes) {
        // Special schemes take any number of slashes before the authority.
        if (special) while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        else rest.remove_prefix(2);
        // The authority runs up to the first slash, '?' or '#'.
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        if (!parse_authority(url, rest.substr(0, end), special)) return std::nullopt;
        rest.remove_prefix(end);
        parse_tail(url, rest, special, false);
        return url;
    }
    // Without an authority, text that does not start with '/' is an opaque path, as in
    // "mailto:a@b". "foo:/x" keeps a hierarchical path and no host.
    parse_tail(url, rest, false, !rest.starts_with('/'));
    return url;
}

std::string Url::path_text() const {
    if (opaque_path) return path.empty() ? std::string() : path.front();
    std::string out;
    // Each segment is written with a leading slash, so the path [""] gives "/" and an empty path
    // gives "".
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

std::string Url::href(bool with_fragment) const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        // Credentials appear only when one of them is non-empty, and the ':' appears only with a
        // password.
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
        out += "/.";
    }
    out += path_text();
    if (query) out += "?" + *query;
    if (with_fragment && fragment) out += "#" + *fragment;
    return out;
}

// Requires a non-empty host; credentials of any kind disqualify the address.
bool is_web_address(const Url& url) {
    return (url.scheme == "http" || url.scheme == "https") && url.host && !url.host->empty() && url.username.empty() &&
           url.password.empty();
}

}  // namespace vexa::base
