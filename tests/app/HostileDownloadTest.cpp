// Hostile answers to each kind of download, on a small file system of its own: CTest runs this
// in a user and mount namespace with $TMPDIR on a tmpfs of 16 MiB
// (tests/support/program_namespace.sh), so that a length equal to the free space is a length
// that this machine can really be asked to hold. Every case ends in a clean error, with nothing
// left behind and the free space as it was.
#include "app/core/HttpDownload.h"
#include "app/core/ServerConfig.h"
#include "app/core/TorrentArchive.h"
#include "app/core/update/SignedBuild.h"

#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

namespace morv::downloader {
namespace {

using knbt::test::FileExists;
using knbt::test::ListFolder;
using knbt::test::LocalHttpServer;
using knbt::test::ReadFile;
using knbt::test::TempDir;

constexpr std::uint64_t kLargestSmallDisk = 64ull << 20;

struct Kind {
    const char* name;
    std::uint64_t cap;
};

const Kind kKinds[] = {
    {"ServerConfig", kConfigDownloadMaxBytes},
    {"TorrentArchive", kArchiveMaxBytes},
    {"NewBuild", kMaxSignedFileSize},
};

std::uint64_t FreeBytes(const std::string& folder)
{
    struct statvfs fs {};
    return statvfs(folder.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
}

std::uint64_t SizeOf(const std::string& folder)
{
    struct statvfs fs {};
    return statvfs(folder.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize : 0;
}

struct Answer {
    const char* name;
    // The server's rule for a kind's cap and the free space of the disk.
    std::function<std::string(std::uint64_t cap, std::uint64_t free)> rule;
    // The code for a kind's cap and the free space.
    std::function<std::uint32_t(std::uint64_t cap, std::uint64_t free)> code;
    bool writes; // a part of the body is held between attempts (for a Range request)
};

const Answer kAnswers[] = {
    {"EndlessBody", [](auto, auto) { return std::string(R"({"no_length": true, "flood_body": true})"); },
     [](auto, auto) { return kDownloadNoLength; }, false},
    {"EndlessChunkedBody", [](auto, auto) { return std::string(R"({"chunked": true, "flood_body": true})"); },
     [](auto, auto) { return kDownloadNoLength; }, false},
    {"LengthPastTheCap",
     [](std::uint64_t cap, auto) {
         return R"({"content_length": )" + std::to_string(cap + 1) + R"(, "flood_body": true})";
     },
     [](auto, auto) { return kDownloadTooLarge; }, false},
    {"LengthOfTheFreeSpace",
     [](auto, std::uint64_t free) {
         return R"({"content_length": )" + std::to_string(free) + R"(, "flood_body": true})";
     },
     [](std::uint64_t cap, std::uint64_t free) { return free > cap ? kDownloadTooLarge : std::uint32_t{ENOSPC}; },
     false},
    // All but the reserve: the disk would be left all but full.
    {"LengthOfTheFreeSpaceButTheReserve",
     [](auto, std::uint64_t free) {
         return R"({"content_length": )" + std::to_string(free - kDownloadFreeReserve / 2) + R"(, "flood_body": true})";
     },
     [](std::uint64_t cap, std::uint64_t free) {
         return free - kDownloadFreeReserve / 2 > cap ? kDownloadTooLarge : std::uint32_t{ENOSPC};
     },
     false},
    // Announces more than it sends, within the cap and the free space.
    {"LyingLength", [](auto, auto) { return std::string(R"({"content_length": 4000, "ignore_range": true})"); },
     [](auto, auto) { return kDownloadTruncated; }, true},
};

struct Case {
    Kind kind;
    Answer answer;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.kind.name << "/" << c.answer.name;
}

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (const Kind& k : kKinds)
        for (const Answer& a : kAnswers) cases.push_back({k, a});
    return cases;
}

class HostileDownload : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        tmp_ = work_ / "tmp";
        mkdir(tmp_.c_str(), 0700);
        folder_ = work_ / "work";
        mkdir(folder_.c_str(), 0700);
        setenv("TMPDIR", tmp_.c_str(), 1);
        policy_.timeoutSeconds = 5;
        policy_.sleep = [this](int ms) {
            pauses_.push_back(ms);
            written_ = written_ || !ListFolder(tmp_).empty() || !ListFolder(folder_).empty();
        };
    }
    void TearDown() override { setenv("TMPDIR", base_.c_str(), 1); }

    std::string base_ = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    LocalHttpServer server_;
    TempDir work_;
    std::string tmp_;
    std::string folder_;
    DownloadPolicy policy_;
    std::vector<int> pauses_;
    bool written_ = false;
};

TEST_P(HostileDownload, EndsInACleanErrorWithNothingLeft)
{
    // Only a small disk makes a length of its free space one that could be written.
    ASSERT_GT(SizeOf(tmp_), 0u);
    ASSERT_LE(SizeOf(tmp_), kLargestSmallDisk)
        << "run through tests/support/program_namespace.sh with a small KNBT_TEST_FS_SIZE";
    const Case& c = GetParam();
    server_.Serve("file.bin", std::string(1000, 'x'));
    const std::uint64_t free = FreeBytes(tmp_);
    server_.SetRules(R"({"/file.bin": {"default": )" + c.answer.rule(c.kind.cap, free) + "}}");

    const std::uint32_t code = DownloadFile(server_.Url("/file.bin"), folder_ + "/target", c.kind.cap, policy_);
    EXPECT_EQ(code, c.answer.code(c.kind.cap, free));
    EXPECT_EQ(pauses_, std::vector<int>(10, 3000));
    EXPECT_EQ(written_, c.answer.writes);
    EXPECT_TRUE(ListFolder(tmp_).empty());
    EXPECT_TRUE(ListFolder(folder_).empty());
    // The request log of the server grows a little; no body is left on the disk.
    EXPECT_GT(FreeBytes(tmp_) + (256u << 10), free);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileDownload, ::testing::ValuesIn(AllCases()),
                         [](const auto& p) { return std::string(p.param.kind.name) + "_" + p.param.answer.name; });

// The same server answers honestly: each kind takes a file within its cap.
TEST(HostileDownloadControl, HonestAnswerIsTaken)
{
    LocalHttpServer server;
    TempDir work;
    const std::string data(1000, 'y');
    server.Serve("file.bin", data);
    DownloadPolicy policy;
    policy.sleep = [](int) {};
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(DownloadFile(server.Url("/file.bin"), work / "target", k.cap, policy), 0u);
        EXPECT_EQ(ReadFile(work / "target"), data);
    }
}

} // namespace
} // namespace morv::downloader
