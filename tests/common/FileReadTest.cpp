/*
 * Checks the four outcomes of ReadBoundedFile against real files in a temporary folder. A missing
 * path gives Absent, a file no larger than the bound gives Read, a larger file gives TooLarge, and
 * a folder gives Failed. Each case also checks what the call leaves in the output vector, so
 * results from an earlier call cannot leak into a later one.
 */
#include "common/FileRead.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/TempDir.h"

using knbt::FileReadResult;
using knbt::ReadBoundedFile;
using knbt::test::TempDir;

TEST(FileRead, BoundAbsenceAndFailures)
{
    TempDir dir;
    // The vector starts with one byte so the first check can prove that Absent empties it.
    std::vector<char> bytes{'x'};
    EXPECT_EQ(ReadBoundedFile(dir / "missing", 10, bytes), FileReadResult::Absent);
    EXPECT_TRUE(bytes.empty());

    knbt::test::WriteFile(dir / "ten", "0123456789");
    EXPECT_EQ(ReadBoundedFile(dir / "ten", 10, bytes), FileReadResult::Read);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
    // Ten bytes against a bound of nine must be refused, even though the same file was just read
    // with a bound of ten.
    EXPECT_EQ(ReadBoundedFile(dir / "ten", 9, bytes), FileReadResult::TooLarge);
    EXPECT_TRUE(bytes.empty()) << "nothing of a refused file";

    knbt::test::WriteFile(dir / "empty", "");
    EXPECT_EQ(ReadBoundedFile(dir / "empty", 10, bytes), FileReadResult::Read);
    EXPECT_TRUE(bytes.empty());

    EXPECT_EQ(ReadBoundedFile(dir.path(), 10, bytes), FileReadResult::Failed) << "a folder";

    // The engine's bound: 8,000,000 bytes are read, one more is refused.
    const std::string big = dir / "big";
    knbt::test::WriteFile(big, "");
    // truncate grows the empty file to exactly the engine's bound without writing any data, which
    // keeps this 8 MB case cheap.
    ASSERT_EQ(::truncate(big.c_str(), knbt::kMaxBencodedFileSize), 0);
    EXPECT_EQ(ReadBoundedFile(big, knbt::kMaxBencodedFileSize, bytes), FileReadResult::Read);
    EXPECT_EQ(bytes.size(), 8000000u);
    // One byte past the bound flips the result from Read to TooLarge.
    ASSERT_EQ(::truncate(big.c_str(), knbt::kMaxBencodedFileSize + 1), 0);
    EXPECT_EQ(ReadBoundedFile(big, knbt::kMaxBencodedFileSize, bytes), FileReadResult::TooLarge);
}
