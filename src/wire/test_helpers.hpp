/*
 * Test-only helpers: hex text to bytes, joining byte strings, and loading JSON vector files from
 * the directory named by VEXA_VECTORS_DIR, with a macro that skips a test when that directory is
 * absent.
 */
#pragma once
// Shared by the wire tests: hex literals, byte builders and the Wycheproof files read in place.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wire/bytes.hpp"

namespace vexa::wire::testing {

// Spaces are skipped anywhere, even between the two digits of one byte, so "0a ff" and "0 aff"
// both give {0x0a, 0xff}. A non-hex character or an odd digit count throws std::invalid_argument.
inline Bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("not hex");
    };
    Bytes out;
    std::uint8_t high = 0;
    bool have_high = false;
    for (const char c : hex) {
        if (c == ' ') continue;
        if (!have_high) {
            high = nibble(c);
        } else {
            // The first digit of each pair becomes the high four bits.
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
        }
        have_high = !have_high;
    }
    if (have_high) throw std::invalid_argument("odd hex");
    return out;
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Throws std::runtime_error when the file cannot be opened. Malformed JSON throws from nlohmann's
// parser.
inline nlohmann::json read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    return nlohmann::json::parse(in);
}

// name is a path relative to the vectors directory.
inline nlohmann::json wycheproof(const std::string& name) { return read_json(std::string(VEXA_VECTORS_DIR) + "/" + name); }

// The shared vectors are read in place beside the repository; a checkout without them says so.
#define VEXA_REQUIRE_WYCHEPROOF()                                                                   \
    do {                                                                                            \
        if (!std::filesystem::is_directory(VEXA_VECTORS_DIR))                                       \
            GTEST_SKIP() << "Wycheproof vectors not found at " VEXA_VECTORS_DIR                     \
                            " (configure with -DVEXA_SHARED_DIR=<dir holding vectors/wycheproof>)"; \
    } while (0)

}  // namespace vexa::wire::testing
