/*
 * Table-driven checks of parse_control: each case names the fields it must yield or the exact
 * error text. Further tests check that lookups are exact, that iteration follows the key bytes,
 * and that values point into the given header rather than copies.
 */
#include "wire/control.hpp"

#include <gtest/gtest.h>

#include <map>
#include <variant>
#include <string>

namespace vexa::wire {
namespace {

using Fields = std::map<std::string, std::string>;

// expected holds either the fields that must parse or the exact error text.
struct ControlCase {
    const char* name;
    std::string header;
    std::variant<Fields, std::string> expected;  // the parsed fields, or the error text
};

// Copies the views into owned strings, so the comparison is by value.
Fields fields_of(const ControlMap& map) {
    Fields out;
    for (const auto& [key, value] : map) out.emplace(key, value);
    return out;
}

std::string lines(std::size_t total, char filler = 'v') {
    // Lines of "k:vvv...\n" filling exactly `total` bytes.
    std::string out;
    while (out.size() < total) {
        const std::size_t room = total - out.size();
        // While at least 68 bytes remain, a line takes 64; the last line takes the rest. With
        // 4096, that is 64 lines of 64 bytes, each value 61 "v". With 4097, it is 63 lines plus
        // one of 65 bytes.
        const std::size_t line = room >= 64 + 4 ? 64 : room;
        out += "k:" + std::string(line - 3, filler) + "\n";
    }
    return out;
}

TEST(ControlHeader, RulesAndTexts) {
    // One byte over the limit, with every line valid, so only the size can fail it.
    const std::string big_valid = lines(4097);
    std::string big_bad_utf8 = big_valid;
    // 0xC0 inside a value makes the oversized header invalid UTF-8 as well, and the UTF-8 error
    // must win.
    big_bad_utf8[10] = '\xC0';

    // "lone line feed" and "empty line between lines" fail because an empty line has no colon. "CR
    // LF line ends" fails because the value holds CR. Both mixed cases show that parsing stops at
    // the first failure in order.
    const std::vector<ControlCase> cases = {
        {"empty", "", Fields{}},
        {"one line", "op:200\n", Fields{{"op", "200"}}},
        {"no final line feed", "op:200", std::string("Invalid control")},
        {"empty value", "a:\n", Fields{{"a", ""}}},
        {"split at the first colon", "a:b:c\n", Fields{{"a", "b:c"}}},
        {"value keeps spaces and tabs", "a: x\ty \n", Fields{{"a", " x\ty "}}},
        {"key with letters digits hyphen underscore", "transport-v2_x:1\n", Fields{{"transport-v2_x", "1"}}},
        {"keys are case sensitive", "OK:1\n", Fields{{"OK", "1"}}},
        {"line starting with a colon", ":v\n", std::string("Invalid control line")},
        {"key starting with a digit", "1a:v\n", std::string("Invalid control line")},
        {"key with a space", "a b:v\n", std::string("Invalid control line")},
        {"key with a full stop", "a.b:v\n", std::string("Invalid control line")},
        {"no colon", "abc\n", std::string("Invalid control line")},
        {"lone line feed", "\n", std::string("Invalid control line")},
        {"empty line between lines", "a:1\n\nb:2\n", std::string("Invalid control line")},
        {"CR LF line ends", "a:1\r\n", std::string("Invalid control line")},
        {"NUL in a value", std::string("a:1\0002\n", 6), std::string("Invalid control line")},
        {"non-ASCII key", "\xC3\xA9:1\n", std::string("Invalid control line")},
        {"non-ASCII value", "a:\xE4\xB8\xAD\n", Fields{{"a", "\xE4\xB8\xAD"}}},
        {"invalid UTF-8", "a:\xC0\xAF\n", std::string("Invalid control UTF8")},
        {"invalid UTF-8 without line feed", "a:\xFF", std::string("Invalid control UTF8")},
        {"repeated plain key keeps the last", "x:1\nx:2\n", Fields{{"x", "2"}}},
        {"discard 1 then 0", "discard:1\ndiscard:0\n", Fields{{"discard", "0"}}},
        {"grant twice", "grant:a\ngrant:b\n", Fields{{"grant", "b"}}},
        {"to twice", "to:a\nto:b\n", std::string("Duplicate route")},
        {"requestId twice with one value", "requestId:7\nrequestId:7\n", std::string("Duplicate route")},
        {"ok twice", "ok:1\nok:1\n", std::string("Duplicate route")},
        {"route keys once each", "op:1\nto:2\nok:3\nfrom:4\nerror:5\nroomId:6\nrequestId:7\n",
         Fields{{"op", "1"}, {"to", "2"}, {"ok", "3"}, {"from", "4"}, {"error", "5"}, {"roomId", "6"}, {"requestId", "7"}}},
        {"the first bad line decides", "a b:1\nto:1\nto:2\n", std::string("Invalid control line")},
        {"duplicate route before a bad line", "to:1\nto:2\na b:1\n", std::string("Duplicate route")},
        {"4096 bytes", lines(4096), Fields{{"k", std::string(61, 'v')}}},
        {"4097 bytes", big_valid, std::string("Invalid control")},
        {"4097 bytes with bad UTF-8", big_bad_utf8, std::string("Invalid control UTF8")},
    };
    for (const auto& c : cases) {
        // Parses straight from the string's bytes, so the views stay valid for the checks.
        const auto parsed = parse_control(bytes_of(c.header));
        if (const auto* fields = std::get_if<Fields>(&c.expected)) {
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
            EXPECT_EQ(fields_of(*parsed), *fields) << c.name;
        } else {
            // A failing case must give no map and exactly the expected text.
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error(), std::get<std::string>(c.expected)) << c.name;
        }
    }
}

TEST(ControlHeader, LookupIsExactAndOrderedByKeyBytes) {
    // Upper and lower case keys are distinct entries and do not collide.
    const std::string header = "ok:1\nOK:0\nb:2\nZ:3\n";
    const auto map = parse_control(bytes_of(header));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->find("ok"), "1");
    EXPECT_EQ(map->find("OK"), "0");
    EXPECT_EQ(map->find("Ok"), std::nullopt);
    EXPECT_EQ(map->find("o"), std::nullopt);
    std::string order;
    for (const auto& entry : *map) order += std::string(entry.first) + ",";
    // Ordering is by byte: "O" (0x4F) < "Z" (0x5A) < "b" (0x62) < "o" (0x6F).
    EXPECT_EQ(order, "OK,Z,b,ok,");
    // A lowercase lookup does not find an uppercase key.
    EXPECT_EQ(parse_control(bytes_of("OK:1\n"))->find("ok"), std::nullopt);
}

TEST(ControlHeader, ValuesAreViewsIntoTheGivenBytes) {
    const std::string header = "from:abc\n";
    const auto map = parse_control(bytes_of(header));
    ASSERT_TRUE(map);
    const auto value = map->find("from");
    ASSERT_TRUE(value);
    // "from:" is 5 bytes, so the value starts at offset 5 of the header itself, which shows it was
    // not copied.
    EXPECT_EQ(value->data(), header.data() + 5);
}

}  // namespace
}  // namespace vexa::wire
