// The usage report wired to the real engine and the real machine fingerprint, as the program
// wires them at start-up. Runs inside the test namespace: the engine's kernel starts here.
#include "app/core/Statistics.h"
#include "fingerprint/MachineId.h"

#include "support/LocalHttpServer.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace morv::downloader {
namespace {

std::string QueryValue(const std::string& target, const std::string& key)
{
    const std::string needle = key + "=";
    std::size_t at = target.find("?" + needle);
    if (at == std::string::npos) at = target.find("&" + needle);
    if (at == std::string::npos) return "<missing>";
    const std::size_t begin = at + 1 + needle.size();
    return target.substr(begin, target.find('&', begin) - begin);
}

TEST(StatisticsWiring, RealEngineAndFingerprintFeedTheReport)
{
    // The engine's logs go to the test's private folder, not the user's.
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    ASSERT_EQ(knbt::test::Paths().peerLogDir.rfind(base, 0), 0u) << knbt::test::Paths().peerLogDir;
    knbt::test::LocalHttpServer server;
    mkdir(server.FilePath("log").c_str(), 0700);
    server.Serve("log/report.php", "ok");
    SetStatisticsUrl(server.Url("/log/report.php?"));

    KnbtStatisticsSource engine;
    SetStatisticsSource(&engine);
    const MachineIdFunction machineId = &knbt::fingerprint::GetMachineId;
    SetMachineIdFunction(machineId);

    ASSERT_TRUE(ReportStatistics(kStatProgramStarted, nullptr));
    SetStatisticsSource(nullptr);
    SetMachineIdFunction(nullptr);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& target = requests.back().target;

    unsigned char digest[16] = {};
    ASSERT_TRUE(knbt::fingerprint::GetMachineId(digest));
    char uid[33];
    for (int w = 0; w < 4; ++w) {
        const unsigned word = digest[4 * w] | digest[4 * w + 1] << 8 | digest[4 * w + 2] << 16 |
                              static_cast<unsigned>(digest[4 * w + 3]) << 24;
        std::snprintf(uid + 8 * w, 9, "%08X", word);
    }
    EXPECT_EQ(QueryValue(target, "uid"), uid);
    EXPECT_EQ(QueryValue(target, "result"), "7");
    // No download has begun in this process: the engine's snapshot and counters are zero.
    EXPECT_EQ(QueryValue(target, "downloadbytes"), "0");
}

} // namespace
} // namespace morv::downloader
