/*
 * Runs the store against real files in a temporary directory. Each test builds a Rig, drives
 * secure_read and secure_write, and then looks at the files on disk directly. The tests cover
 * round trips, namespace mapping, what a write accepts, deletes, saves that cannot be read, key
 * files that cannot be used, FIFOs, pending files and the lock that breaks.
 */
#include "extensions/secure_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/temp_dir.hpp"
#include "platform/test_files.hpp"
#include "wire/sha256.hpp"

namespace vexa::extensions {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) { return platform::file_content(path).value(); }
void put(const fs::path& path, std::string_view bytes) { platform::put_file(path, bytes); }

// A save store over a fresh configuration directory, its key kept in a folder of its own.
struct Rig {
    platform::TempDir temp;
    fs::path config = temp / "config";
    // The key sits under "data/app", a folder away from "config", and that folder is not created
    // here.
    fs::path key = temp / "data" / "app" / std::string(SAVE_KEY_FILE);
    base::RandomSource& random = platform::system_random();
    // Declared after config, key and random, so those members are already set up when the store is
    // built from them.
    SecureStore store{config, SaveProtection(key, random)};

    Rig() { fs::create_directories(config); }
    fs::path path_of(std::string_view name) { return secure_save_path(store, name).value(); }
};

// Builds an object text of exactly `size` bytes: 262144 gives "{", 262142 spaces and "}". A size
// below 2 is not valid here.
std::string object_of_size(std::size_t size) { return "{" + std::string(size - 2, ' ') + "}"; }

TEST(SecureStore, SavesComeBackByteForByte) {
    Rig rig;
    EXPECT_EQ(secure_read(rig.store, "chess").value(), std::nullopt) << "never written";
    // A read alone must not create the key file.
    EXPECT_FALSE(fs::exists(rig.key)) << "a read makes no key";
    const std::string texts[] = {R"({"a":1})", " {\n  \"moves\": [\"e4\", \"e5\"], \"名\": \"棋\"\t} ", object_of_size(MAX_SAVE_TEXT)};
    for (const auto& text : texts) {
        ASSERT_TRUE(secure_write(rig.store, "chess", text));
        EXPECT_EQ(secure_read(rig.store, "chess").value(), text);
    }
    // The file is the blob alone: magic, nonce, ciphertext, tag; a fresh nonce each time.
    const std::string blob = read_all(rig.path_of("chess"));
    EXPECT_TRUE(blob.starts_with("VXS1"));
    // For example, 262144 plain bytes make a blob of 262144 + 4 + 12 + 16 = 262176 bytes, which is
    // still under MAX_SAVE_FILE.
    EXPECT_EQ(blob.size(), texts[2].size() + 4 + 12 + 16);
    ASSERT_TRUE(secure_write(rig.store, "chess", texts[2]));
    // The same text written again must give different bytes, because each write takes a fresh
    // nonce.
    EXPECT_NE(read_all(rig.path_of("chess")), blob);
    // A successful write leaves no pending file behind.
    EXPECT_FALSE(fs::exists(fs::path(rig.path_of("chess")).replace_extension(".pending")));

    struct stat info{};
    ASSERT_EQ(::stat(rig.key.c_str(), &info), 0);
    // Only the owner's read and write bits, and a raw 32-byte key.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    EXPECT_FALSE(rig.key.string().starts_with(rig.config.string())) << "the key lives outside the configuration";
}

TEST(SecureStore, NamespacesAndTheirFiles) {
    Rig rig;
    const auto sha = [](std::string_view name) { return "plugin-" + wire::sha256_hex(wire::bytes_of(name)) + ".dpapi"; };
    const std::string longest(200, 'n');
    // A change of case makes the name hashed, and 200 bytes is the longest name accepted.
    const std::pair<std::string, std::string> files[] = {
        {"official.watch", "watch-save.dpapi"},
        {"Official.watch", sha("Official.watch")},
        {"a-b.c:d_E9", sha("a-b.c:d_E9")},
        {longest, sha(longest)},
    };
    for (const auto& [name, file] : files) EXPECT_EQ(rig.path_of(name), rig.config / file) << name;

    // The embedded NUL is kept by giving the length 3. The list also holds a name one byte too
    // long, path separators, a space and a non-ASCII name.
    const std::string refused[] = {"", std::string(201, 'n'), "a/b", "../x", "a b", "café", std::string("a\0b", 3), "a\\b"};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        // The namespace is checked first for reads, writes and deletes alike.
        EXPECT_EQ(secure_read(rig.store, name).error(), save_text::NAMESPACE_INVALID);
        EXPECT_EQ(secure_write(rig.store, name, "{}").error(), save_text::NAMESPACE_INVALID);
        EXPECT_EQ(secure_write(rig.store, name, std::nullopt).error(), save_text::NAMESPACE_INVALID);
    }
}

TEST(SecureStore, WhatAWriteAccepts) {
    Rig rig;
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {"object of 262144 bytes", object_of_size(MAX_SAVE_TEXT), ""},
        {"object of 262145 bytes", object_of_size(MAX_SAVE_TEXT + 1), save_text::TOO_LARGE},
        {"list", "[]", save_text::NOT_AN_OBJECT},
        {"number", "1", save_text::NOT_AN_OBJECT},
        {"string", R"("{}")", save_text::NOT_AN_OBJECT},
        {"NULL", "NULL", save_text::NOT_AN_OBJECT},
        {"two values", "{} {}", save_text::NOT_AN_OBJECT},
        {"unclosed", "{", save_text::NOT_AN_OBJECT},
        {"byte-order mark", "\xEF\xBB\xBF{}", save_text::NOT_AN_OBJECT},
        {"empty", "", save_text::NOT_AN_OBJECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = secure_write(rig.store, "ns", c.text);
        if (c.error.empty()) EXPECT_TRUE(written.has_value()) << written.error();
        else EXPECT_EQ(written.error(), c.error);
    }
}

TEST(SecureStore, DeleteRequests) {
    Rig rig;
    const fs::path save = rig.path_of("ns");
    const fs::path pending = fs::path(save).replace_extension(".pending");
    // The last entry is padded with an ideographic space, a no-break space and a newline, and
    // still trims to "null".
    const std::optional<std::string> deletes[] = {std::nullopt, "null", " null ", "\u3000null\u00a0\n"};
    for (const auto& text : deletes) {
        ASSERT_TRUE(secure_write(rig.store, "ns", "{}"));
        // A pending file is planted each time to show that a delete removes it too.
        put(pending, "left over");
        ASSERT_TRUE(secure_write(rig.store, "ns", text)) << text.value_or("(none)");
        EXPECT_FALSE(fs::exists(save));
        EXPECT_FALSE(fs::exists(pending));
        EXPECT_EQ(secure_read(rig.store, "ns").value(), std::nullopt);
    }
    // Deleting a save that is not there succeeds, since a missing file sets no error.
    EXPECT_TRUE(secure_write(rig.store, "ns", std::nullopt)) << "nothing to delete is no failure";

    // A save that cannot be deleted is reported and the pending file is left alone.
    fs::create_directories(save / "inside");
    put(pending, "left over");
    EXPECT_EQ(secure_write(rig.store, "ns", std::nullopt).error(), save_text::DELETE_FAILED);
    EXPECT_TRUE(fs::exists(pending));
}

TEST(SecureStore, SavesThatCannotBeReadGiveTheReadText) {
    Rig rig;
    ASSERT_TRUE(secure_write(rig.store, "ns", R"({"gold":12})"));
    const fs::path save = rig.path_of("ns");
    const std::string good = read_all(save);
    // Seals any plaintext under this store's own key, so the cases built with it pass decryption
    // and fail only the content checks.
    const auto sealed = [&](std::string_view plain) {
        const auto blob = rig.store.protection.protect(wire::bytes_of(plain)).value();
        return std::string(wire::text_of(blob));
    };
    std::string tampered = good;
    // Offset 20 lies past the 4-byte magic and 12-byte nonce, inside the ciphertext, so the tag no
    // longer verifies.
    tampered[20] ^= 0x01;
    std::string other_magic = good;
    other_magic[0] = 'X';
    const std::pair<const char*, std::string> files[] = {
        {"empty file", ""},
        {"one byte over the file limit", std::string(MAX_SAVE_FILE + 1, 'x')},
        {"file of the largest size", std::string(MAX_SAVE_FILE, 'x')},
        {"tampered", tampered},
        {"truncated", good.substr(0, good.size() - 1)},
        {"other magic", other_magic},
        {"not UTF-8 inside", sealed("{\"a\":\"\xff\"}")},
        {"a list inside", sealed("[]")},
        {"too long inside", sealed(object_of_size(MAX_SAVE_TEXT + 1))},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        put(save, bytes);
        EXPECT_EQ(secure_read(rig.store, "ns").error(), save_text::READ_FAILED);
    }

    // Another user's key (here: a key file made by another store) opens nothing of ours.
    put(save, good);
    Rig other;
    ASSERT_TRUE(secure_write(other.store, "ns", "{}"));
    // The other store wrote once, so it has its own key; copying that key over ours makes our
    // save's tag fail.
    fs::copy_file(other.key, rig.key, fs::copy_options::overwrite_existing);
    EXPECT_EQ(secure_read(rig.store, "ns").error(), save_text::READ_FAILED);

    fs::remove(save);
    fs::create_directories(save);
    // A folder at the save's path is a read failure here, not an absent save.
    EXPECT_EQ(secure_read(rig.store, "ns").error(), save_text::READ_FAILED) << "a folder in its place";
}

TEST(SecureStore, AKeyFileThatCannotBeUsedIsNeverReplaced) {
    // Key files one byte short, one byte long and empty, all written over a working key after a
    // save exists.
    const std::pair<const char*, std::string> keys[] = {{"31 bytes", std::string(31, 'k')},
                                                        {"33 bytes", std::string(33, 'k')},
                                                        {"empty", ""}};
    for (const auto& [name, bytes] : keys) {
        SCOPED_TRACE(name);
        Rig rig;
        ASSERT_TRUE(secure_write(rig.store, "ns", R"({"kept":true})"));
        const std::string save = read_all(rig.path_of("ns"));
        put(rig.key, bytes);
        EXPECT_EQ(secure_read(rig.store, "ns").error(), save_text::READ_FAILED);
        EXPECT_EQ(secure_write(rig.store, "ns", "{}").error(), save_text::WRITE_FAILED);
        // A failed protect or unprotect must leave both the key file and the existing save
        // unchanged.
        EXPECT_EQ(read_all(rig.key), bytes) << "the key file is left as it was";
        EXPECT_EQ(read_all(rig.path_of("ns")), save) << "the old save stays";
    }
    Rig folder;
    // A folder where the key file belongs must make the write fail and must stay a folder.
    fs::create_directories(folder.key);
    EXPECT_EQ(secure_write(folder.store, "ns", "{}").error(), save_text::WRITE_FAILED);
    EXPECT_TRUE(fs::is_directory(folder.key));
}

// Another program may leave a FIFO where a file is read; nobody may wait there for a writer.
TEST(SecureStore, AFifoInPlaceOfTheSaveIsNoSaveAndOneInPlaceOfTheKeyOpensNothing) {
    Rig save;
    const auto [save_by_itself, read] = platform::beside_a_fifo(save.path_of("ns"), [&] { return secure_read(save.store, "ns"); });
    EXPECT_TRUE(save_by_itself);
    // The read must answer "no save" with an empty optional instead of waiting for a writer.
    EXPECT_EQ(read, (std::expected<std::optional<std::string>, std::string>(std::nullopt)));

    Rig key;
    ASSERT_TRUE(secure_write(key.store, "ns", R"({"kept":true})"));
    // The key is removed so that a FIFO can take its place; both the read and the write must fail
    // without blocking.
    fs::remove(key.key);
    const auto [key_by_itself, outcomes] = platform::beside_a_fifo(key.key, [&] {
        return std::make_pair(secure_read(key.store, "ns"), secure_write(key.store, "ns", "{}"));
    });
    EXPECT_TRUE(key_by_itself);
    EXPECT_EQ(outcomes.first.error(), save_text::READ_FAILED);
    EXPECT_EQ(outcomes.second.error(), save_text::WRITE_FAILED);
    EXPECT_TRUE(fs::is_fifo(key.key)) << "the key's place is left as it was";
}

TEST(SecureStore, PendingFilesNeverDisturbTheSave) {
    Rig rig;
    ASSERT_TRUE(secure_write(rig.store, "ns", R"({"v":1})"));
    const fs::path pending = fs::path(rig.path_of("ns")).replace_extension(".pending");
    // A write cut off before its move left this behind: it is never read, and overwritten.
    put(pending, "VXS1 half a save");
    EXPECT_EQ(secure_read(rig.store, "ns").value(), R"({"v":1})");
    ASSERT_TRUE(secure_write(rig.store, "ns", R"({"v":2})"));
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(secure_read(rig.store, "ns").value(), R"({"v":2})");

    // A write that fails keeps the old save.
    fs::create_directories(pending / "inside");
    EXPECT_EQ(secure_write(rig.store, "ns", R"({"v":3})").error(), save_text::WRITE_FAILED);
    EXPECT_EQ(secure_read(rig.store, "ns").value(), R"({"v":2})");
}

TEST(SecureStore, AHolderThatEndsAbnormallyBreaksTheLock) {
    struct FailingRandom final : base::RandomSource {
        bool failing = false;
        void fill(std::span<std::uint8_t> out) override {
            // Throwing from fill makes protect throw inside the locked body, which is what breaks
            // the store.
            if (failing) throw std::runtime_error("no randomness");
            platform::system_random().fill(out);
        }
    } random;
    Rig rig;
    SecureStore store(rig.config, SaveProtection(rig.key, random));
    ASSERT_TRUE(secure_write(store, "ns", "{}"));
    random.failing = true;
    EXPECT_EQ(secure_write(store, "ns", R"({"a":1})").error(), save_text::WRITE_FAILED);
    random.failing = false;
    // Randomness works again, yet both calls still fail, because the broken flag is never cleared.
    EXPECT_EQ(secure_read(store, "ns").error(), save_text::READ_FAILED);
    EXPECT_EQ(secure_write(store, "ns", "{}").error(), save_text::WRITE_FAILED);
}

}  // namespace
}  // namespace vexa::extensions
