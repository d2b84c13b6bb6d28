/*
 * Pins down the control-header rules table by table: which max-age texts read and how they clamp,
 * and which headers make a frame droppable.
 */
#include "network/send_options.hpp"

#include <gtest/gtest.h>

namespace vexa::network {
namespace {

using std::chrono::milliseconds;

TEST(SendOptions, MaxAgeIsAnUnsignedDecimalClampedTo1To1000) {
    struct Case {
        std::string_view text;
        int ms;
    };
    const Case cases[] = {
        {"0", 1},      {"1", 1},       {"999", 999},  {"1000", 1000}, {"5000", 1000}, {"+300", 300},
        {"007", 7},    {"18446744073709551615", 1000},  // the largest 64-bit value still reads
        {"", 200},     {"+", 200},     {"-", 200},    {"-5", 200},    {"12a", 200},   {" 5", 200},
        {"5 ", 200},   {"++5", 200},   {"0x10", 200}, {"1.5", 200},   {"18446744073709551616", 200},
        {"99999999999999999999", 200},
    };
    // Too many digits are rejected rather than clamped: 18446744073709551616 overflows 64 bits and
    // gives the 200 ms default, while the largest 64-bit value reads and clamps to 1000.
    for (const auto& c : cases) EXPECT_EQ(parse_max_age(c.text), milliseconds(c.ms)) << '"' << c.text << '"';
}

TEST(SendOptions, OnlyDiscardExactlyOneMakesAFrameDroppable) {
    struct Case {
        std::string_view control;
        std::optional<int> max_age_ms;  // absent: reliable
    };
    // discard must be exactly "1" with no spaces, and the key is case-sensitive. A header without
    // its final line feed, or with a repeated route key such as op, fails to parse and falls back
    // to reliable. A repeated other key keeps its last value.
    const Case cases[] = {
        {"discard:1\n", 200},
        {"discard:1\nmaxAgeMs:50\n", 50},
        {"maxAgeMs:50\ndiscard:1\n", 50},
        {"discard:1\nmaxAgeMs:\n", 200},
        {"discard:1\nmaxAgeMs:-5\n", 200},
        {"op:200\nroomId:r\ndiscard:1\n", 200},
        {"discard:0\n", std::nullopt},
        {"discard:true\n", std::nullopt},
        {"discard:01\n", std::nullopt},
        {"discard: 1\n", std::nullopt},
        {"discard:1 \n", std::nullopt},
        {"Discard:1\n", std::nullopt},
        {"maxAgeMs:50\n", std::nullopt},
        {"", std::nullopt},
        {"discard:1", std::nullopt},           // no final line feed: the header does not parse
        {"discard:1\nop:1\nop:2\n", std::nullopt},  // a repeated route key: does not parse
        {"discard:0\ndiscard:1\n", 200},       // a repeated other key keeps its last value
    };
    for (const auto& c : cases) {
        const auto options = send_options(wire::bytes_of(c.control));
        // droppable() is checked on every row; the age is checked only where one is expected,
        // since reliable frames carry none.
        EXPECT_EQ(options.droppable(), c.max_age_ms.has_value()) << c.control;
        if (c.max_age_ms) {
            EXPECT_EQ(options.max_age, milliseconds(*c.max_age_ms)) << c.control;
        }
    }
}

}  // namespace
}  // namespace vexa::network
