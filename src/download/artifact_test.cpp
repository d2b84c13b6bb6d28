/*
 * Table-driven tests for reading artifact and descriptor records, for the descriptor validity rule
 * and for the data-directory paths built from hashes. Each row names its case, so SCOPED_TRACE
 * shows which row failed. Rows that expect failure also give the error text that must come back.
 */
#include "download/artifact.hpp"

#include <gtest/gtest.h>

#include "download/component_slot.hpp"

namespace vexa::download {
namespace {

using nlohmann::json;

// 64 lower-case hex characters, so it passes is_sha256_hex.
const std::string HASH(64, 'a');

// Wraps a record text as argument 0 of a bridge argument array.
json arg(const std::string& text) { return json::array({text}); }

TEST(ArtifactRecord, ObjectAndArrayForms) {
    struct Case {
        const char* name;
        json args;
        std::optional<Artifact> expected;  // nothing: the error below
        std::string_view error = {};
    };
    // Rows cover both forms, the largest 64-bit size, surrounding whitespace and extra keys, and
    // each kind of shape, type, range and text-level rejection.
    const Case cases[] = {
        {"object", arg(R"({"url":"http://m/p.json","sha256":")" + HASH + R"(","size":5})"),
         Artifact{"http://m/p.json", HASH, 5}},
        {"object with keys the page adds", arg(R"( {"path":"p.json","native":{},"size":5,"sha256":")" + HASH +
                                                R"(","url":"u"} )" "\n"),
         Artifact{"u", HASH, 5}},
        {"array", arg(R"(["u",")" + HASH + R"(",18446744073709551615])"), Artifact{"u", HASH, 18446744073709551615u}},
        {"not a string", json::array({json::object()}), std::nullopt, "参数无效"},
        {"missing", json::array(), std::nullopt, "参数无效"},
        {"not JSON", arg("{"), std::nullopt, "参数格式无效"},
        {"text after the value", arg(R"(["u","h",1] x)"), std::nullopt, "参数格式无效"},
        {"key given twice", arg(R"({"url":"u","url":"v","sha256":"h","size":1})"), std::nullopt, "参数格式无效"},
        {"key missing", arg(R"({"url":"u","sha256":"h"})"), std::nullopt, "参数格式无效"},
        {"array too short", arg(R"(["u","h"])"), std::nullopt, "参数格式无效"},
        {"array too long", arg(R"(["u","h",1,2])"), std::nullopt, "参数格式无效"},
        {"negative size", arg(R"(["u","h",-1])"), std::nullopt, "参数格式无效"},
        {"fraction", arg(R"(["u","h",1.5])"), std::nullopt, "参数格式无效"},
        {"whole number written as a fraction", arg(R"(["u","h",1.0])"), std::nullopt, "参数格式无效"},
        {"exponent", arg(R"(["u","h",1e3])"), std::nullopt, "参数格式无效"},
        {"size beyond 64 bits", arg(R"(["u","h",18446744073709551616])"), std::nullopt, "参数格式无效"},
        {"size as text", arg(R"(["u","h","5"])"), std::nullopt, "参数格式无效"},
        {"url not a text", arg(R"([null,"h",5])"), std::nullopt, "参数格式无效"},
        {"scalar", arg("5"), std::nullopt, "参数格式无效"},
        {"byte-order mark", arg("\xEF\xBB\xBF[\"u\",\"h\",1]"), std::nullopt, "参数格式无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_artifact(c.args);
        // A row that should fail must fail with exactly its stated error text.
        if (!c.expected) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        // On success each field is compared on its own, since Artifact has no equality operator.
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->url, c.expected->url);
        EXPECT_EQ(read->sha256, c.expected->sha256);
        EXPECT_EQ(read->size, c.expected->size);
    }
}

TEST(DescriptorRecord, ObjectAndArrayForms) {
    // Two exports, one with an empty permission; read into a map they come back sorted by name.
    const std::string exports = R"({"ping":"","move":"room"})";
    struct Case {
        const char* name;
        std::string text;
        bool reads;
        std::string url = {};
    };
    // Only the url may be left out; a null url counts as present with the wrong type and fails.
    const Case cases[] = {
        {"object", R"({"api":1,"kind":"exe","sha256":"h","size":2,"exports":)" + exports + R"(,"url":"u"})", true, "u"},
        {"object without url", R"({"capabilities":[],"api":1,"kind":"exe","sha256":"h","size":2,"exports":)" + exports + "}",
         true},
        {"array of six", R"([1,"exe","h",2,)" + exports + R"(,"u"])", true, "u"},
        {"array of five", R"([1,"exe","h",2,)" + exports + "]", true},
        {"array of four", R"([1,"exe","h",2])", false},
        {"array of seven", R"([1,"exe","h",2,)" + exports + R"(,"u","x"])", false},
        {"api above 32 bits", R"([4294967296,"exe","h",2,)" + exports + "]", false},
        {"export without a text", R"([1,"exe","h",2,{"ping":1}])", false},
        {"exports a list", R"([1,"exe","h",2,["ping"]])", false},
        {"url null", R"([1,"exe","h",2,{},null])", false},
        {"exports missing", R"({"api":1,"kind":"exe","sha256":"h","size":2})", false},
        {"export named twice", R"([1,"exe","h",2,{"a":"","a":""}])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_descriptor(arg(c.text));
        // Prints the error when a row that should read fails.
        ASSERT_EQ(read.has_value(), c.reads) << (read ? "" : read.error());
        if (!read) {
            EXPECT_EQ(read.error(), "参数格式无效");
            continue;
        }
        // Every row that reads shares the same first five fields, so only the url differs.
        EXPECT_EQ(read->api, 1u);
        EXPECT_EQ(read->kind, "exe");
        EXPECT_EQ(read->sha256, "h");
        EXPECT_EQ(read->size, 2u);
        EXPECT_EQ(read->exports, (std::map<std::string, std::string>{{"move", "room"}, {"ping", ""}}));
        EXPECT_EQ(read->url, c.url);
    }
    // Argument 0 here is a number, not a string, so the argument error comes back rather than the
    // format error.
    EXPECT_EQ(read_descriptor(json::array({1})).error(), "参数无效");
}

TEST(DescriptorRecord, ValidityRule) {
    // Valid at the lower size bound; each invalid row changes one field of it.
    const Descriptor good{1, "exe", HASH, 1, {}, ""};
    // Copies good and applies one change, so each row differs from it in exactly one field.
    const auto with = [&](auto change) {
        Descriptor d = good;
        change(d);
        return d;
    };
    // The climbing hash is 64 characters long but holds '.' and '/', so only the character test
    // rejects it.
    const std::pair<const char*, Descriptor> invalid[] = {
        {"api 2", with([](Descriptor& d) { d.api = 2; })},
        {"api 0", with([](Descriptor& d) { d.api = 0; })},
        {"kind in capitals", with([](Descriptor& d) { d.kind = "EXE"; })},
        {"size 0", with([](Descriptor& d) { d.size = 0; })},
        {"size one above 200 MiB", with([](Descriptor& d) { d.size = MAX_COMPONENT_SIZE + 1; })},
        {"hash with a capital", with([](Descriptor& d) { d.sha256[3] = 'A'; })},
        {"hash of 63", with([](Descriptor& d) { d.sha256.pop_back(); })},
        {"hash of 65", with([](Descriptor& d) { d.sha256 += "a"; })},
        {"hash that climbs out", with([](Descriptor& d) { d.sha256 = "../../" + std::string(58, 'a'); })},
    };
    EXPECT_TRUE(check_descriptor(good));
    // The upper size bound itself is accepted.
    EXPECT_TRUE(check_descriptor(with([](Descriptor& d) { d.size = MAX_COMPONENT_SIZE; })));
    for (const auto& [name, d] : invalid) {
        const auto checked = check_descriptor(d);
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(checked.error(), "原生组件描述无效") << name;
    }
}

// Paths are built only from a hash that passes is_sha256_hex; any other text yields no path.
TEST(ComponentFiles, PathsComeOnlyFromCheckedHashes) {
    const Descriptor d{1, "exe", HASH, 1, {}, ""};
    EXPECT_EQ(component_exe_path("/cfg", d), std::filesystem::path("/cfg/components/" + HASH + ".exe"));
    EXPECT_EQ(package_path("/cfg", HASH), std::filesystem::path("/cfg/packages/" + HASH + ".json"));
    // Same length as HASH but begins with '../'.
    const Descriptor climbing{1, "exe", "../" + HASH.substr(3), 1, {}, ""};
    EXPECT_FALSE(component_exe_path("/cfg", climbing));
    EXPECT_FALSE(package_path("/cfg", "../../etc/passwd"));
    // Right length but upper case, so still refused.
    EXPECT_FALSE(package_path("/cfg", std::string(64, 'A')));
}

}  // namespace
}  // namespace vexa::download
