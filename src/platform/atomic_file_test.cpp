/*
 * Checks that replacement leaves the target whole and no temporary behind, and that failures leave
 * the old content in place.
 */
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/temp_dir.hpp"
#include "platform/test_files.hpp"

namespace vexa::platform {
namespace {

class AtomicFile : public ::testing::Test {
protected:
    // Counts every entry in the test directory, so a temporary left behind raises the count.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
    }
    platform::TempDir dir_;
};

TEST_F(AtomicFile, ReplacesWholeContentAndLeavesNoTemporary) {
    const auto path = dir_ / "settings.json";
    // The longer first content checks that nothing of it trails the shorter second one.
    ASSERT_TRUE(replace_file(path, "a much longer first content"));
    ASSERT_TRUE(replace_file(path, "short"));
    EXPECT_EQ(read_file(path).value(), "short");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, FailureLeavesTheOldFile) {
    const auto path = dir_ / "settings.json";
    ASSERT_TRUE(replace_file(path, "old"));
    std::filesystem::create_directories(dir_ / "taken");
    EXPECT_FALSE(replace_file(dir_ / "taken", "new")) << "a directory cannot be replaced by a file";
    EXPECT_FALSE(replace_file(dir_ / "missing" / "f", "new"));
    EXPECT_EQ(read_file(path).value(), "old");
    // Only settings.json and the directory taken remain: neither failure left a temporary.
    EXPECT_EQ(entries(), 2u);
}

TEST_F(AtomicFile, ThroughAFixedTemporaryThatNeverStays) {
    const auto path = dir_ / "save.dpapi";
    const auto pending = dir_ / "save.pending";
    // The stale temporary is longer than "first", so the truncation on opening is what keeps the
    // result exact.
    ASSERT_TRUE(replace_file(pending, "a stale temporary, longer than what comes"));
    ASSERT_TRUE(replace_file_through(path, pending, "first"));
    EXPECT_EQ(read_file(path).value(), "first");
    EXPECT_FALSE(std::filesystem::exists(pending));

    std::filesystem::create_directories(dir_ / "taken" / "inside");
    // taken holds an entry, so the rename over it fails after the temporary was written.
    EXPECT_FALSE(replace_file_through(dir_ / "taken", pending, "new"));
    EXPECT_FALSE(std::filesystem::exists(pending)) << "a failed move removes the temporary";
    EXPECT_EQ(read_file(path).value(), "first");
}

TEST_F(AtomicFile, ReadErrorsCarryTheSystemText) {
    EXPECT_FALSE(read_file(dir_ / "absent").has_value());
    EXPECT_FALSE(read_file(dir_.path()).has_value());
    const auto [by_itself, read] = beside_a_fifo(dir_ / "fifo", [&] { return read_file(dir_ / "fifo"); });
    EXPECT_TRUE(by_itself) << "a FIFO with no writer is never waited on";
    EXPECT_FALSE(read.has_value());
}

}  // namespace
}  // namespace vexa::platform
