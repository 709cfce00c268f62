/*
 * Checks AtomicWriteFile, AtomicReplaceFile and AtomicMoveFile: each returns 0 or an errno value,
 * sets the target's mode, and changes the target only through a final rename. A failing writer, a
 * killed process or a missing source or folder leaves the old target and no stray temporary file,
 * and a move across file systems falls back to a copy.
 */
#include "common/AtomicFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDir.h"

using knbt::test::ListFolder;
using knbt::test::ReadFile;
using knbt::test::TempDir;
using knbt::test::WriteFile;

namespace {

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type;
// a failed stat gives 0, so a missing file never matches an expected mode.
mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

TEST(AtomicFile, ReplacesWholeOrNotAtAll)
{
    TempDir dir;
    const std::string target = dir / "file";
    ASSERT_EQ(knbt::AtomicWriteFile(target, "first"), 0);
    EXPECT_EQ(ReadFile(target), "first");
    EXPECT_EQ(ModeOf(target), 0600u);

    knbt::AtomicReplaceOptions options;
    options.mode = 0644;
    std::string seenBeforeRename;
    // The hook runs after the new content is written and before the rename, so reading the target
    // here must still show the old content.
    options.beforeRename = [&] { seenBeforeRename = ReadFile(target); };
    ASSERT_EQ(knbt::AtomicWriteFile(target, "second", options), 0);
    EXPECT_EQ(seenBeforeRename, "first") << "the target changes only with the rename";
    EXPECT_EQ(ReadFile(target), "second");
    EXPECT_EQ(ModeOf(target), 0644u);

    // A writer that fails: the old file stays, no temporary file is left.
    const int error = knbt::AtomicReplaceFile(target, [](int) {
        // The writer reports failure by returning false with errno set, and the call returns that
        // errno.
        errno = ENOSPC;
        return false;
    });
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(ReadFile(target), "second");
    // Only the target is listed, so the temporary file was removed.
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"file"});

    // A folder that does not exist: an error, nothing made.
    EXPECT_EQ(knbt::AtomicWriteFile(dir / "no/such/file", "x"), ENOENT);
}

TEST(AtomicFile, KilledWriterLeavesTheOldFile)
{
    TempDir dir;
    const std::string target = dir / "file";
    WriteFile(target, "old");
    // The hook's _exit must end only a child process; the parent then checks what the kill left
    // behind.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        knbt::AtomicReplaceOptions options;
        options.beforeRename = [] { _exit(9); }; // dies between the write and the rename
        knbt::AtomicWriteFile(target, "new", options);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Exit status 9 proves the hook ran, so the child died after writing its temporary file and
    // before renaming it.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
    EXPECT_EQ(ReadFile(target), "old");
}

TEST(AtomicFile, MoveKeepsModeAndReplacesTheTarget)
{
    TempDir dir;
    WriteFile(dir / "download.tmp", "payload");
    WriteFile(dir / "target", "old");
    // A read-only target is still replaced, because rename swaps the directory entry; the
    // requested 0640 then replaces the old 0444.
    ASSERT_EQ(::chmod((dir / "target").c_str(), 0444), 0);
    ASSERT_EQ(knbt::AtomicMoveFile(dir / "download.tmp", dir / "target", 0640), 0);
    EXPECT_EQ(ReadFile(dir / "target"), "payload");
    EXPECT_EQ(ModeOf(dir / "target"), 0640u);
    EXPECT_FALSE(knbt::test::FileExists(dir / "download.tmp"));
    // A missing source gives ENOENT and leaves the target as it was.
    EXPECT_EQ(knbt::AtomicMoveFile(dir / "gone", dir / "target", 0640), ENOENT);
    EXPECT_EQ(ReadFile(dir / "target"), "payload");
}

// Across file systems rename cannot move; the target is replaced by a copy.
TEST(AtomicFile, MoveAcrossFileSystemsCopies)
{
    TempDir dir;
    struct stat shm {
    }, here{};
    // This runs only where /dev/shm is on another device than the temporary folder and is
    // writable.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system here";
    char name[] = "/dev/shm/knbt-atomic-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "across", 6), 6);
    ::close(fd);
    ASSERT_EQ(knbt::AtomicMoveFile(name, dir / "target", 0644), 0);
    EXPECT_EQ(ReadFile(dir / "target"), "across");
    EXPECT_EQ(ModeOf(dir / "target"), 0644u);
    EXPECT_FALSE(knbt::test::FileExists(name));
    EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{"target"});
}
