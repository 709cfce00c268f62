/*
 * Tests the path helpers against the real filesystem. create_directory_recursive gets UTF-8 paths
 * converted to UTF-16 through Utf8ToWide. GetModuleDirectory is compared with the target of
 * /proc/self/exe, and DirectoryOf is checked on plain strings. Each test builds its folders under
 * its own TempDir.
 */
#include "common/PathHelpers.h"
#include "common/TextConvert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using knbt::test::TempDir;

namespace {

// create_directory_recursive takes a UTF-16 string, so each UTF-8 test path is converted first.
std::uint32_t CreateDirs(const std::string& utf8)
{
    return knbt::create_directory_recursive(knbt::Utf8ToWide(utf8).c_str());
}

} // namespace

TEST(PathHelpers, CreateDirectoryRecursive)
{
    TempDir dir;
    const std::string deep = dir / "a/b/c";
    EXPECT_EQ(CreateDirs(deep), knbt::kS_OK);
    EXPECT_TRUE(fs::is_directory(dir / "a") && fs::is_directory(dir / "a/b") && fs::is_directory(deep));
    EXPECT_EQ(CreateDirs(deep), knbt::kS_OK) << "an existing folder is success";
    // Empty segments from "//" and the trailing "/" must not stop the walk; the next line checks
    // that the whole chain exists.
    EXPECT_EQ(CreateDirs(dir / "x//y/z/"), knbt::kS_OK) << "doubled and trailing separators";
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));
    EXPECT_EQ(CreateDirs(dir / "\u4E2D\u6587/\u6E38\u620F"), knbt::kS_OK);
    EXPECT_TRUE(fs::is_directory(dir / "\u4E2D\u6587/\u6E38\u620F"));

    // Both a null pointer and a path in the doubled-backslash form are refused up front as invalid
    // arguments.
    EXPECT_EQ(knbt::create_directory_recursive(nullptr), knbt::kE_INVALIDARG);
    EXPECT_EQ(knbt::create_directory_recursive(u"\\\\server\\share\\games"), knbt::kE_INVALIDARG);

    // A file in the way of a parent: the walk stops with "path not found".
    knbt::test::WriteFile(dir / "file", "x");
    EXPECT_EQ(CreateDirs(dir / "file/sub/deeper"), 0x80070003u);
    // The target itself exists as a file: the platform calls that "already exists".
    EXPECT_EQ(CreateDirs(dir / "file"), knbt::kS_OK);
}

TEST(PathHelpers, GetModuleDirectoryIsTheProgramsFolder)
{
    const std::string dirName = knbt::GetModuleDirectory();
    ASSERT_FALSE(dirName.empty());
    // The directory always ends in '/', so callers can append a file name directly.
    EXPECT_EQ(dirName.back(), '/');
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(dirName, exe.parent_path().string() + "/");
}

TEST(PathHelpers, DirectoryOf)
{
    EXPECT_EQ(knbt::DirectoryOf("a/b/c.txt"), "a/b");
    // For a file in the root, the root "/" is kept, not turned into an empty string.
    EXPECT_EQ(knbt::DirectoryOf("/c.txt"), "/");
    // With no separator at all, the result is empty.
    EXPECT_EQ(knbt::DirectoryOf("c.txt"), "");
}
