// A program that releases its download and ends at once (its quit path) must find the resume
// file on disk at the next start.
#include "support/TempDir.h"
#include "support/TestTorrents.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "btcore/resume_file.hpp"
#include "libtorrent/add_torrent_params.hpp"
#include "libtorrent/torrent_info.hpp"

extern char** environ;

namespace {

namespace lt = libtorrent;
using namespace knbt::test;

// Runs the program and returns its exit code; -1 when it did not end within the scaled
// `timeout` (it is killed).
int RunProgram(const std::vector<std::string>& args, Clock::duration timeout)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    const auto end = Deadline(timeout);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(ReleaseResume, ResumeFileIsOnDiskWhenTheProcessEndsRightAfterTheRelease)
{
    const TempDir tempDir;
    const std::string& dir = tempDir.path();
    const std::string data = Bytes(1 << 20, 5);
    const MadeTorrent t =
        MakeTorrent(dir + "/pack.torrent", "pack.bin", {{"pack.bin", data}}, 65536, {}, dir + "/save");
    // Half of the data is there: a download part-way, 8 of its 16 pieces had.
    ASSERT_EQ(::truncate((dir + "/save/pack.bin").c_str(), static_cast<off_t>(data.size() / 2)), 0);
    const std::string resume = dir + "/work/pack.mvbt";
    const auto ti = std::make_shared<lt::torrent_info>(t.torrentPath);

    // The time between the release and the end of the process varies: several runs.
    const int runs = 5;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ::unlink(resume.c_str());
        ASSERT_EQ(RunProgram({KNBT_RELEASE_EXIT_CHILD, t.torrentPath, dir + "/save", resume}, std::chrono::seconds(60)),
                  0);
        ASSERT_TRUE(FileExists(resume)) << "no resume file after the release";

        lt::add_torrent_params atp;
        atp.ti = ti;
        atp.save_path = dir + "/save";
        const std::string bytes = ReadFile(resume);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        atp.resume_data.assign(bytes.begin(), bytes.end());
        lt::aux::read_resume_file(atp);
        EXPECT_FALSE(atp.internal_resume_data_error) << atp.internal_resume_data_error.message();
#pragma GCC diagnostic pop
        EXPECT_EQ(atp.have_pieces.count(), 8) << "the had pieces are kept";
    }
}
