#include "app/core/HttpDownload.h"

#include "support/LocalHttpServer.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morv::downloader {
namespace {

using knbt::test::FileExists;
using knbt::test::ListFolder;
using knbt::test::LocalHttpServer;
using knbt::test::ReadFile;
using knbt::test::TempDir;
using knbt::test::WriteFile;

std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

class HttpDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Temporary download files go to a folder of this test alone.
        tmp_ = work_ / "tmp";
        mkdir(tmp_.c_str(), 0700);
        setenv("TMPDIR", tmp_.c_str(), 1);
        target_ = work_ / "target.bin";
        policy_.timeoutSeconds = 2;
        policy_.sleep = [this](int ms) {
            pauses_.push_back(ms);
            if (onPause_) onPause_();
        };
    }
    void TearDown() override { unsetenv("TMPDIR"); }

    std::uint32_t Download(const std::string& path)
    {
        return DownloadFile(server_.Url(path), target_, kNoCap, policy_);
    }

    // These cases are about the answers, not the caps of the kinds of files (see
    // HostileDownloadTest.cpp).
    static constexpr std::uint64_t kNoCap = UINT64_MAX;

    LocalHttpServer server_;
    TempDir work_;
    std::string tmp_;
    std::string target_;
    DownloadPolicy policy_;
    std::vector<int> pauses_;
    std::function<void()> onPause_;
};

TEST_F(HttpDownload, FetchesAFileAndReplacesTheTarget)
{
    const std::string data = RandomBytes(100000, 1);
    server_.Serve("file.bin", data);
    WriteFile(target_, "old contents");

    EXPECT_EQ(Download("/file.bin"), 0u);
    EXPECT_EQ(ReadFile(target_), data);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(ListFolder(tmp_).empty());
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].Header("User-Agent"), "HTTPDOWNLOAD");
    EXPECT_EQ(requests[0].Header("Range"), "");
}

struct Refusal {
    const char* name;
    const char* rule;
    std::uint32_t code;
};

// Test names show the case name rather than the raw bytes of the case.
void PrintTo(const Refusal& c, std::ostream* os)
{
    *os << c.name;
}

class HttpDownloadRefused : public HttpDownload, public ::testing::WithParamInterface<Refusal> {};

// Answers that can never give the file: ten attempts with the production pauses (recorded, not
// slept), a pause after each, no temporary file at any time, no target.
TEST_P(HttpDownloadRefused, FailsAfterTenAttemptsWithoutTemporaryFile)
{
    server_.Serve("file.bin", RandomBytes(5000, 2));
    server_.SetRules(std::string(R"({"/file.bin": {"default": )") + GetParam().rule + "}}");
    bool tempSeen = false;
    onPause_ = [&] { tempSeen = tempSeen || !ListFolder(tmp_).empty(); };

    EXPECT_EQ(Download("/file.bin"), GetParam().code);
    EXPECT_EQ(pauses_, std::vector<int>(10, 3000));
    EXPECT_EQ(server_.Requests().size(), 10u);
    EXPECT_FALSE(tempSeen);
    EXPECT_FALSE(FileExists(target_));
}

const Refusal kRefusals[] = {
    {"NotFound", R"({"status": 404})", 404},
    {"ServerError", R"({"status": 500})", 500},
    {"Chunked", R"({"chunked": true})", kDownloadNoLength},
    {"ChunkedFlood", R"({"chunked": true, "flood_body": true})", kDownloadNoLength},
    {"NoLength", R"({"no_length": true})", kDownloadNoLength},
    {"ZeroLength", R"({"content_length": 0})", kDownloadNoLength},
    // The HTTP library refuses a negative length as a malformed answer.
    {"NegativeLength", R"({"content_length": -5})", 12152},
    {"HeaderFlood", R"({"flood_headers": 200000})", 12152},
    {"MalformedLength", R"({"content_length": "100abc"})", kDownloadNoLength},
    {"SignedLength", R"({"content_length": "+100"})", kDownloadNoLength},
    // A length that no disk here can hold, with a body that never ends: refused before a byte
    // is written.
    {"LengthBeyondTheFreeSpace", R"({"content_length": 1000000000000000, "flood_body": true})", ENOSPC},
};

INSTANTIATE_TEST_SUITE_P(Cases, HttpDownloadRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpDownload, MissingServerIsANetworkError)
{
    policy_.attempts = 2;
    const std::string url = "http://127.0.0.1:1/file.bin";
    EXPECT_EQ(DownloadFile(url, target_, kNoCap, policy_), 12029u);
    EXPECT_EQ(DownloadFile("file:///etc/passwd", target_, kNoCap, policy_), 12006u);
    EXPECT_FALSE(FileExists(target_));
}

// Every failed attempt is logged with its own cause, so that a missing file and a server that
// cannot be reached are told apart; the ten attempts and their pauses stay.
TEST_F(HttpDownload, EachFailedAttemptLogsItsCause)
{
    struct Case {
        const char* name;
        std::string url;
        std::uint32_t code;
        const char* cause; // in the words of the HTTP status or of the transfer library
    };
    const Case cases[] = {
        {"missing file", server_.Url("/missing.bin"), 404, "HTTP status 404"},
        {"refused connection", "http://127.0.0.1:1/file.bin", 12029, "Couldn't connect to server"},
        {"no length", server_.Url("/file.bin"), kDownloadNoLength, "no usable Content-Length"},
    };
    server_.Serve("file.bin", RandomBytes(100, 18));
    server_.SetRules(R"({"/file.bin": {"default": {"no_length": true}}})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pauses_.clear();
        knbt::test::LogCapture log;
        EXPECT_EQ(DownloadFile(c.url, target_, kNoCap, policy_), c.code);
        EXPECT_EQ(pauses_, std::vector<int>(10, 3000));
        const std::string text = log.Text();
        for (int attempt = 1; attempt <= 10; ++attempt) {
            const std::string line = "Download file fail. Attempt " + std::to_string(attempt) + " of 10 for " + c.url +
                                     " failed with " + std::to_string(c.code) + ": ";
            const std::size_t at = text.find(line);
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(c.cause), std::string::npos) << text;
        }
    }
}

struct Interruption {
    const char* name;
    const char* rule; // the first answer; the second is plain
    std::uint32_t firstCode;
    bool secondIsPartial; // the second answer carries only the rest
};

// Test names show the case name rather than the raw bytes of the case.
void PrintTo(const Interruption& c, std::ostream* os)
{
    *os << c.name;
}

class HttpDownloadResumes : public HttpDownload, public ::testing::WithParamInterface<Interruption> {};

TEST_P(HttpDownloadResumes, SecondAttemptAppendsOnlyTheRest)
{
    const std::string data = RandomBytes(300000, 3);
    server_.Serve("file.bin", data);
    server_.SetRules(std::string(R"({"/file.bin": {"sequence": [)") + GetParam().rule + R"(, {"ignore_range": )" +
                     (GetParam().secondIsPartial ? "false" : "true") + "}]}}");
    policy_.timeoutSeconds = 1;
    std::string heldAtPause;
    bool targetAtPause = true;
    onPause_ = [&] {
        // The file of a running download is not taken for an orphan.
        RemoveOrphanedDownloadTemps();
        const auto files = ListFolder(tmp_);
        ASSERT_EQ(files.size(), 1u);
        heldAtPause = ReadFile(tmp_ + "/" + files[0]);
        targetAtPause = FileExists(target_);
    };

    EXPECT_EQ(Download("/file.bin"), 0u);
    EXPECT_EQ(ReadFile(target_), data);
    ASSERT_EQ(pauses_.size(), 1u);
    EXPECT_FALSE(targetAtPause);
    EXPECT_EQ(heldAtPause, data.substr(0, 100000));
    EXPECT_TRUE(ListFolder(tmp_).empty());

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), "bytes=99999-");
    EXPECT_FALSE(requests[1].Header("If-Range").empty());
}

const Interruption kInterruptions[] = {
    {"Closed", R"({"drop_after": 100000})", kDownloadTruncated, true},
    {"Reset", R"({"drop_after": 100000, "reset": true})", 12030, true},
    {"Stalled", R"({"stall_after": 100000, "stall": 4})", 12002, true},
    {"ClosedThenRangeIgnored", R"({"drop_after": 100000})", kDownloadTruncated, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, HttpDownloadResumes, ::testing::ValuesIn(kInterruptions),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpDownload, SingleAttemptCodesOfInterruptions)
{
    const std::string data = RandomBytes(300000, 4);
    server_.Serve("file.bin", data);
    for (const Interruption& c : kInterruptions) {
        SCOPED_TRACE(c.name);
        server_.SetRules(std::string(R"({"/file.bin": {"default": )") + c.rule + "}}");
        DownloadTemp temp;
        EXPECT_EQ(HttpDownloadToFile(server_.Url("/file.bin"), temp, kNoCap, 1), c.firstCode);
        EXPECT_EQ(ReadFile(temp.path), data.substr(0, 100000));
        unlink(temp.path.c_str());
    }
}

TEST_F(HttpDownload, CompleteTemporaryFileOnlyRepeatsTheReplacement)
{
    const std::string data = RandomBytes(20000, 5);
    server_.Serve("file.bin", data);
    DownloadTemp temp;
    const std::string target = work_ / "later/target.bin"; // its folder does not exist yet

    const std::uint32_t first = MoveDownloadedFile(server_.Url("/file.bin"), target, temp, kNoCap, 2);
    EXPECT_EQ(first, static_cast<std::uint32_t>(ENOENT));
    ASSERT_FALSE(temp.path.empty());
    EXPECT_EQ(ReadFile(temp.path), data);

    mkdir((work_ / "later").c_str(), 0700);
    EXPECT_EQ(MoveDownloadedFile(server_.Url("/file.bin"), target, temp, kNoCap, 2), 0u);
    EXPECT_EQ(ReadFile(target), data);
    EXPECT_TRUE(ListFolder(tmp_).empty());
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), "bytes=19999-");
}

TEST_F(HttpDownload, ReadOnlyTargetIsReplaced)
{
    const std::string data = RandomBytes(1000, 6);
    server_.Serve("file.bin", data);
    WriteFile(target_, "old");
    chmod(target_.c_str(), 0444);
    EXPECT_EQ(Download("/file.bin"), 0u);
    EXPECT_EQ(ReadFile(target_), data);
}

// The temporary folder lies on another file system than the target: the copy still replaces the
// target in one step and gets the mode of a new file.
TEST_F(HttpDownload, MovesAcrossFileSystems)
{
    struct stat shm {
    }, work{};
    if (stat("/dev/shm", &shm) != 0 || stat(work_.path().c_str(), &work) != 0 || shm.st_dev == work.st_dev)
        GTEST_SKIP() << "no second file system for temporary files";
    std::string other = "/dev/shm/knbt-test-XXXXXX";
    ASSERT_NE(mkdtemp(other.data()), nullptr);
    setenv("TMPDIR", other.c_str(), 1);
    const std::string data = RandomBytes(70000, 14);
    server_.Serve("file.bin", data);
    WriteFile(target_, "old");
    chmod(target_.c_str(), 0400);

    const std::uint32_t code = Download("/file.bin");
    const bool otherEmpty = ListFolder(other).empty();
    rmdir(other.c_str());
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ReadFile(target_), data);
    EXPECT_TRUE(otherEmpty);
    EXPECT_EQ(ListFolder(work_.path()).size(), 2u); // tmp and the target, no stray copy
    const mode_t mask = umask(022);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The file shrinks on the server between attempts and nothing tells the versions apart: the
// held part is larger than the whole, every attempt says so, and nothing is left behind.
TEST_F(HttpDownload, TemporaryFileLargerThanTheServersFile)
{
    const std::string v1 = RandomBytes(100000, 7);
    server_.Serve("v1.bin", v1);
    server_.Serve("v2.bin", RandomBytes(1000, 8));
    server_.SetRules(R"({"/file.bin": {"sequence": [{"file": "v1.bin", "drop_after": 50000, "validators": false}],
                         "default": {"file": "v2.bin", "validators": false}}})");
    EXPECT_EQ(Download("/file.bin"), kDownloadTempTooLarge);
    EXPECT_EQ(pauses_.size(), 10u);
    EXPECT_TRUE(ListFolder(tmp_).empty());
    EXPECT_FALSE(FileExists(target_));

    // The same, found before any byte is read, with a temporary file that already holds more.
    DownloadTemp temp;
    temp.path = tmp_ + "/held";
    WriteFile(temp.path, v1);
    server_.SetRules(R"({"/file.bin": {"default": {"file": "v2.bin", "ignore_range": true}}})");
    EXPECT_EQ(HttpDownloadToFile(server_.Url("/file.bin"), temp, kNoCap, 2), kDownloadTempTooLarge);
    EXPECT_EQ(ReadFile(temp.path), v1);
}

// The file changes on the server between attempts: the target is the new version, never a mix,
// whether the server names its versions (ETag, Last-Modified) or not.
TEST_F(HttpDownload, ChangedFileIsNotContinued)
{
    const std::string v1 = RandomBytes(200000, 9);
    std::string v2 = RandomBytes(200000, 10);
    v2[79999] = static_cast<char>(v1[79999] ^ 0x55); // the repeated byte differs
    // Another length, and a repeated byte that happens to match: only the length tells.
    std::string v3 = RandomBytes(250000, 16);
    v3[79999] = v1[79999];
    server_.Serve("v1.bin", v1);
    server_.Serve("v2.bin", v2);
    server_.Serve("v3.bin", v3);
    server_.SetRules(R"({
        "/named.bin": {"sequence": [{"file": "v1.bin", "drop_after": 80000}], "default": {"file": "v2.bin"}},
        "/unnamed.bin": {"sequence": [{"file": "v1.bin", "drop_after": 80000, "validators": false}],
                         "default": {"file": "v2.bin", "validators": false}},
        "/resized.bin": {"sequence": [{"file": "v1.bin", "drop_after": 80000, "validators": false}],
                         "default": {"file": "v3.bin", "validators": false}},
        "/resized-whole.bin": {"sequence": [{"file": "v1.bin", "drop_after": 80000, "validators": false}],
                               "default": {"file": "v3.bin", "validators": false, "ignore_range": true}}})");
    for (const char* path : {"/named.bin", "/unnamed.bin", "/resized.bin", "/resized-whole.bin"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Download(path), 0u);
        EXPECT_EQ(ReadFile(target_), std::string(path).rfind("/resized", 0) == 0 ? v3 : v2);
        EXPECT_TRUE(ListFolder(tmp_).empty());
    }
}

// Servers that lie about lengths or send more than they announced.
TEST_F(HttpDownload, LyingServerNeverGivesAWrongTarget)
{
    const std::string data = RandomBytes(30000, 11);
    server_.Serve("file.bin", data);
    policy_.attempts = 3;

    server_.SetRules(R"({"/file.bin": {"default": {"content_length": 40000, "ignore_range": true}}})");
    EXPECT_EQ(Download("/file.bin"), kDownloadTruncated);
    EXPECT_FALSE(FileExists(target_));
    EXPECT_TRUE(ListFolder(tmp_).empty());

    // Bytes after the announced length are not part of the file.
    server_.SetRules(R"({"/file.bin": {"default": {"extra": 5000}}})");
    EXPECT_EQ(Download("/file.bin"), 0u);
    EXPECT_EQ(ReadFile(target_), data);

    server_.SetRules(R"({"/file.bin": {"default": {"flood_body": true}}})");
    EXPECT_EQ(Download("/file.bin"), 0u);
    EXPECT_EQ(ReadFile(target_), data);

    // A partial answer that does not continue where it was asked to is not appended.
    const char* const ranges[] = {"bytes 0-29999/30000", "bytes 9999-29999/40000", "garbage", "bytes 9999-29999/30000x",
                                  "bytes 9999-+29999/30000"};
    for (std::size_t i = 0; i < std::size(ranges); ++i) {
        const std::string range = ranges[i];
        SCOPED_TRACE(range);
        const std::string path = "/lie" + std::to_string(i) + ".bin";
        server_.Serve(path.substr(1), data);
        server_.SetRules(R"({")" + path + R"(": {"sequence": [{"drop_after": 10000}], "default": {"content_range": ")" +
                         range + R"("}}})");
        std::remove(target_.c_str());
        EXPECT_EQ(Download(path), kDownloadNoLength);
        EXPECT_TRUE(ListFolder(tmp_).empty());
        EXPECT_FALSE(FileExists(target_));
    }

    // A shorter announced length than the file is all that is taken.
    server_.SetRules(R"({"/file.bin": {"default": {"content_length": 1000}}})");
    EXPECT_EQ(Download("/file.bin"), 0u);
    EXPECT_EQ(ReadFile(target_), data.substr(0, 1000));
}

TEST_F(HttpDownload, StalledServerTimesOut)
{
    server_.Serve("file.bin", RandomBytes(1000, 12));
    server_.SetRules(R"({"/file.bin": {"default": {"stall": 30}}})");
    policy_.attempts = 1;
    policy_.timeoutSeconds = 1;
    EXPECT_EQ(Download("/file.bin"), 12002u);
    EXPECT_FALSE(FileExists(target_));
}

// Bytes keep coming, far more often than the stall limit, but too slowly to ever finish: the
// attempt's own deadline ends it, and what came is kept for the next attempt.
TEST_F(HttpDownload, TricklingServerMeetsTheAttemptDeadline)
{
    const std::string data = RandomBytes(100, 15);
    server_.Serve("file.bin", data);
    server_.SetRules(R"({"/file.bin": {"default": {"trickle": 0.5}}})");
    DownloadTemp temp;
    EXPECT_EQ(HttpDownloadToFile(server_.Url("/file.bin"), temp, kNoCap, 30, 2), 12002u);
    const std::string held = ReadFile(temp.path);
    EXPECT_LT(held.size(), data.size());
    EXPECT_EQ(held, data.substr(0, held.size()));
}

// A download killed between attempts leaves its temporary file; the next start removes it, and
// nothing else: not other names, not other users' files, not links, not a file that a running
// download holds.
TEST_F(HttpDownload, OrphanedTemporaryFilesAreRemovedAtStart)
{
    server_.Serve("file.bin", RandomBytes(50000, 17));
    server_.SetRules(R"({"/file.bin": {"default": {"drop_after": 20000}}})");
    const pid_t child = fork();
    if (child == 0) {
        policy_.sleep = [](int) { raise(SIGKILL); };
        Download("/file.bin");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::vector<std::string> left = ListFolder(tmp_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("htt", 0), 0u);

    const std::vector<std::string> kept = {"httshort",  "htt1234567", "other12345", "htt-12345",
                                           "httDir123", "httLink12",  "httHeld12",  "httUser12"};
    for (const char* name : {"httshort", "htt1234567", "other12345", "htt-12345", "httHeld12", "httUser12"})
        WriteFile(tmp_ + "/" + name, "stays");
    WriteFile(work_ / "outside", "stays");
    mkdir((tmp_ + "/httDir123").c_str(), 0700);
    ASSERT_EQ(symlink((work_ / "outside").c_str(), (tmp_ + "/httLink12").c_str()), 0);
    const int held = open((tmp_ + "/httHeld12").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // Another user's file; only root can make one.
    const bool foreign = geteuid() == 0 && chown((tmp_ + "/httUser12").c_str(), 65534, 65534) == 0;

    RemoveOrphanedDownloadTemps();
    close(held);
    left = ListFolder(tmp_);
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = kept;
    if (!foreign) expected.erase(std::find(expected.begin(), expected.end(), "httUser12"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(ReadFile(work_ / "outside"), "stays");
}

TEST_F(HttpDownload, LargeFileThroughRepeatedDrops)
{
    // Many writes per answer, yet little free space needed: the file and its copy take 48 MiB.
    const std::size_t size = 24u << 20;
    {
        std::ofstream out(server_.FilePath("big.bin"), std::ios::binary);
        std::mt19937_64 rng(13);
        std::vector<std::uint64_t> block(1 << 16);
        for (std::size_t done = 0; done < size; done += block.size() * 8) {
            for (auto& v : block) v = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        ASSERT_TRUE(out.flush()) << "the server's file could not be written";
    }
    server_.SetRules(R"({"/big.bin": {"default": {"drop_after": 7340032}}})");
    EXPECT_EQ(Download("/big.bin"), 0u);
    EXPECT_EQ(pauses_.size(), 3u);
    EXPECT_EQ(server_.Requests().size(), 4u);
    std::ifstream a(server_.FilePath("big.bin"), std::ios::binary);
    std::ifstream b(target_, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    std::size_t compared = 0;
    while (a.read(x.data(), static_cast<std::streamsize>(x.size())) || a.gcount() > 0) {
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        ASSERT_EQ(a.gcount(), b.gcount());
        ASSERT_EQ(std::memcmp(x.data(), y.data(), static_cast<std::size_t>(a.gcount())), 0)
            << "differs in the MiB at " << compared;
        compared += static_cast<std::size_t>(a.gcount());
    }
    EXPECT_EQ(compared, size);
    EXPECT_FALSE(b.read(y.data(), 1));
}

} // namespace
} // namespace morv::downloader
