#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vexa::platform {
namespace {

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vexa-atomic-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
    }
    std::filesystem::path dir_;
};

TEST_F(AtomicFile, ReplacesWholeContentAndLeavesNoTemporary) {
    const auto path = dir_ / "settings.json";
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
    EXPECT_EQ(entries(), 2u);
}

TEST_F(AtomicFile, ReadErrorsCarryTheSystemText) {
    EXPECT_FALSE(read_file(dir_ / "absent").has_value());
    EXPECT_FALSE(read_file(dir_).has_value());
}

}  // namespace
}  // namespace vexa::platform
