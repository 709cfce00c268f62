/*
 * Tests the usage report against a fake engine source and a loopback HTTP server standing in for
 * the collector. The fixture points the report address at the server, installs the fake source and
 * a fixed machine id before each test, and removes both afterwards so later tests start without
 * them. Each report is sent, then the single request the server received is parsed back into an
 * ordered key and value list. The helper tests feed route table text and address lists to the
 * address choice directly, and check the decimal formatting at its limits.
 */
#include "app/core/Statistics.h"

#include "support/LocalHttpServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace morv::downloader {
namespace {

using knbt::test::LocalHttpServer;

// Result codes of the engine's interface (its macros are C casts).
constexpr KNBT_RESULT kFail = 0x80004005u;
constexpr KNBT_RESULT kInvalidState = 5023;

// The engine's figures as a test sets them.
class FakeEngine : public StatisticsSource {
public:
    // When false, GetDownloaderInfo fails even for a real handle, so every figure taken from the
    // status record must read zero.
    bool infoAvailable = true;
    KNBT_DOWNLOADER_INFO info{};
    std::u16string firstFile = u"Quelith\\setup.exe";
    KNBT_FIRST_DOWNLOADING_SNAPSHOT snapshot{};
    KNBT_ENGINE_BYTE_COUNTERS counters{};
    // Every handle passed to GetDownloaderInfo, null included, so a test can check how often and
    // with what the record was asked for.
    std::vector<KNBT_DOWNLOADER> infoCalls;

    KNBT_RESULT GetDownloaderInfo(KNBT_DOWNLOADER handle, KNBT_DOWNLOADER_INFO* out) override
    {
        infoCalls.push_back(handle);
        // A null handle fails like a missing record; the report then writes zeros for the record's
        // figures.
        if (handle == nullptr || !infoAvailable) return kFail;
        *out = info;
        return 0;
    }
    KNBT_RESULT GetFilePathName(KNBT_DOWNLOADER handle, int32_t index, KNBT_WCHAR* buffer, uint32_t* size,
                                KNBT_BOOL fullPath) override
    {
        if (handle == nullptr) return kInvalidState;
        EXPECT_EQ(index, 0);
        EXPECT_EQ(fullPath, 0);
        // The report must pass a 260-wide buffer and ask for the first file's name only; on return
        // the size includes the terminator.
        EXPECT_EQ(*size, 260u);
        std::memcpy(buffer, firstFile.c_str(), (firstFile.size() + 1) * sizeof(KNBT_WCHAR));
        *size = static_cast<uint32_t>(firstFile.size() + 1);
        return 0;
    }
    void GetFirstDownloadingSnapshot(KNBT_FIRST_DOWNLOADING_SNAPSHOT* out) override { *out = snapshot; }
    void GetEngineByteCounters(KNBT_ENGINE_BYTE_COUNTERS* out) override { *out = counters; }
};

bool MachineId(unsigned char digest[16])
{
    // Byte i is 0x01 + 0x22 * i, kept to eight bits: 01, 23, 45, 67, ..., and then 0x111 becomes
    // 11. Read as four little-endian words printed in hex, this gives the uid
    // 67452301EFCDAB8977553311FFDDBB99 that the start test expects.
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(0x01 + 0x22 * i);
    return true;
}

using Query = std::vector<std::pair<std::string, std::string>>;

// Splits a query on '&' and each pair on its first '='. A pair without '=' gets an empty value, so
// "a=1&b" gives {a,1},{b,""}. Order and duplicates are kept.
Query ParseQuery(const std::string& text)
{
    Query q;
    std::size_t i = 0;
    // The bound includes text.size(), so empty text or a trailing '&' still yields one empty pair;
    // std::min turns a missing '&' (npos) into the end of the text.
    while (i <= text.size()) {
        const std::size_t end = std::min(text.find('&', i), text.size());
        const std::string pair = text.substr(i, end - i);
        const std::size_t eq = pair.find('=');
        q.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        i = end + 1;
    }
    return q;
}

// Returns the first value for the key. A missing key records a test failure and returns an empty
// string instead of throwing.
std::string Value(const Query& q, const std::string& key)
{
    for (const auto& [k, v] : q)
        if (k == key) return v;
    ADD_FAILURE() << "no key " << key;
    return {};
}

// A non-null value that only the fake ever receives; the fake never dereferences it.
const KNBT_DOWNLOADER kHandle = reinterpret_cast<KNBT_DOWNLOADER>(0x1000);
const char* const kPath = "/VekoDownloader/Vekolog.php";

class Statistics : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The collector request honours the proxy settings; the tests talk to loopback directly.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        mkdir(server_.FilePath("VekoDownloader").c_str(), 0700);
        server_.Serve("VekoDownloader/Vekolog.php", "ok");
        SetStatisticsUrl(server_.Url(std::string(kPath) + "?"));
        SetStatisticsSource(&engine_);
        SetMachineIdFunction(&MachineId);
        engine_.info.downloadedBytes = 5000;
        engine_.info.uploadedBytes = 700;
        engine_.info.downloadRate = 1150; // the engine's 1000 bytes per second, scaled
        engine_.info.uploadRate = 23;
        engine_.info.progressPercent = 99.97f;
        // A snapshot whose second field is 1200 is what downloadbytes is measured from: with 5000
        // downloaded, the report should give 3800.
        engine_.snapshot = {1, 1200};
        engine_.counters = {11, 22, 33};
    }
    void TearDown() override
    {
        SetStatisticsSource(nullptr);
        SetMachineIdFunction(nullptr);
    }

    // Sends one report and returns the query that the collector received.
    Query Report(int result, KNBT_DOWNLOADER handle, bool expectAccepted = true)
    {
        // Counting the requests before and after ties the parsed query to this one report, even
        // when earlier reports in the same test reached the server.
        const std::size_t before = server_.Requests().size();
        EXPECT_EQ(ReportStatistics(result, handle), expectAccepted);
        const auto requests = server_.Requests();
        EXPECT_EQ(requests.size(), before + 1);
        // On a missing or extra request an empty query is returned, so each later Value call fails
        // visibly.
        if (requests.size() != before + 1) return {};
        const std::string& target = requests.back().target;
        EXPECT_EQ(requests.back().Header("User-Agent"), "Browser1.0");
        const std::string prefix = std::string(kPath) + "?";
        EXPECT_EQ(target.rfind(prefix, 0), 0u) << target;
        return ParseQuery(target.substr(prefix.size()));
    }

    LocalHttpServer server_;
    FakeEngine engine_;
};

TEST_F(Statistics, ProgramStartNamesNoDownloader)
{
    engine_.snapshot = {0, 0}; // no download has begun at start
    const Query q = Report(kStatProgramStarted, nullptr);
    // The order is checked as well as the names, because the query keeps its keys in the order
    // they were sent.
    const std::vector<std::string> keys = {"userip",
                                           "uid",
                                           "url",
                                           "caller",
                                           "type",
                                           "result",
                                           "totaldownloadbytes",
                                           "totaluploadbytes",
                                           "progress",
                                           "downloadbytes",
                                           "uploadbytes",
                                           "downloadspeed",
                                           "uploadspeed",
                                           "downloadtime",
                                           "p2pdownloadbytes",
                                           "p2spdownloadbytes",
                                           "utpdownloadbytes",
                                           "processName"};
    ASSERT_EQ(q.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(q[i].first, keys[i]);

    EXPECT_EQ(Value(q, "userip"), GetLocalIp());
    // The uid is formed from the fixed MachineId digest, as worked out above MachineId.
    EXPECT_EQ(Value(q, "uid"), "67452301EFCDAB8977553311FFDDBB99");
    EXPECT_EQ(Value(q, "url"), "");
    EXPECT_EQ(Value(q, "caller"), "KNBT_3.6.1");
    EXPECT_EQ(Value(q, "type"), "5");
    EXPECT_EQ(Value(q, "result"), "7");
    for (const char* zero : {"totaldownloadbytes", "totaluploadbytes", "progress", "downloadbytes", "uploadbytes",
                             "downloadspeed", "uploadspeed", "downloadtime"})
        EXPECT_EQ(Value(q, zero), "0") << zero;
    // The three counters {11, 22, 33} land as p2sp = first, utp = second, p2p = third.
    EXPECT_EQ(Value(q, "p2pdownloadbytes"), "33");
    EXPECT_EQ(Value(q, "p2spdownloadbytes"), "11");
    EXPECT_EQ(Value(q, "utpdownloadbytes"), "22");
    EXPECT_EQ(Value(q, "processName"), "app_tests");
    // The status record is asked for once, also without a handle.
    EXPECT_EQ(engine_.infoCalls, std::vector<KNBT_DOWNLOADER>{nullptr});
}

TEST_F(Statistics, DownloaderFigures)
{
    const Query q = Report(kStatReleasedUnfinished, kHandle);
    // The backslash in the first file's name is percent-encoded as %5C.
    EXPECT_EQ(Value(q, "url"), "Quelith%5Csetup.exe");
    EXPECT_EQ(Value(q, "result"), "2");
    EXPECT_EQ(Value(q, "totaldownloadbytes"), "5000");
    EXPECT_EQ(Value(q, "totaluploadbytes"), "700");
    EXPECT_EQ(Value(q, "uploadbytes"), "700");
    // 99.97 is truncated rather than rounded.
    EXPECT_EQ(Value(q, "progress"), "99");
    EXPECT_EQ(Value(q, "downloadbytes"), "3800");
    EXPECT_EQ(Value(q, "downloadspeed"), "1150");
    EXPECT_EQ(Value(q, "uploadspeed"), "23");
    EXPECT_GE(std::stoll(Value(q, "downloadtime")), 0);

    // The downloader just created reports no bytes since the first download began.
    EXPECT_EQ(Value(Report(kStatDownloaderCreated, kHandle), "downloadbytes"), "0");
    // Without a snapshot there is nothing to subtract from.
    engine_.snapshot = {0, 0};
    EXPECT_EQ(Value(Report(kStatReleasedComplete, kHandle), "downloadbytes"), "0");
    // A snapshot above the figures wraps around, as an unsigned difference does.
    engine_.snapshot = {1, 6000};
    // 5000 - 6000 in 64-bit unsigned arithmetic is 2^64 - 1000 = 18446744073709550616.
    EXPECT_EQ(Value(Report(kStatComplete, kHandle), "downloadbytes"), "18446744073709550616");
}

TEST_F(Statistics, UnreadableFiguresAreZero)
{
    engine_.infoAvailable = false;
    // A name that cannot be converted leaves url empty instead of partly filled.
    engine_.firstFile = u"\u4E2D.exe"; // not representable by the plain conversion
    const Query q = Report(kStatFailed, kHandle);
    EXPECT_EQ(Value(q, "url"), "");
    EXPECT_EQ(Value(q, "totaldownloadbytes"), "0");
    EXPECT_EQ(Value(q, "progress"), "0");
    EXPECT_EQ(Value(q, "downloadspeed"), "0");

    engine_.firstFile = u"caf\u00E9 1&2.exe";
    // é becomes one byte, %E9, and the space and '&' are escaped as %20 and %26, so the name
    // cannot split the query.
    EXPECT_EQ(Value(Report(kStatFailed, kHandle), "url"), "caf%E9%201%262.exe");
}

TEST_F(Statistics, EachReportIsItsOwnQuery)
{
    const std::size_t before = server_.Requests().size();
    ASSERT_TRUE(ReportStatistics(kStatProgramStarted, nullptr));
    ASSERT_TRUE(ReportStatistics(kStatStartConfirmed, nullptr));
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    const std::string prefix = std::string(kPath) + "?userip=";
    EXPECT_EQ(requests[before].target.rfind(prefix, 0), 0u);
    EXPECT_EQ(requests[before + 1].target.rfind(prefix, 0), 0u);
    // Two reports of different kinds must not share one target, and each starts afresh with userip
    // as its first key.
    EXPECT_NE(requests[before].target, requests[before + 1].target);
}

TEST_F(Statistics, OnlyStatus200IsAccepted)
{
    for (int status : {404, 500, 204, 301}) {
        SCOPED_TRACE(status);
        // The rule makes the server answer this path with the given status. Even 204 and 301 count
        // as refusals, and a request still arrives, which Report checks.
        server_.SetRules(std::string(R"({")") + kPath + R"(": {"default": {"status": )" + std::to_string(status) +
                         "}}}");
        Report(kStatProgramStarted, nullptr, false);
    }
    // Nothing is expected to listen on port 1 of loopback, so the connection fails and the report
    // returns false without any request.
    SetStatisticsUrl("http://127.0.0.1:1/log?");
    EXPECT_FALSE(ReportStatistics(kStatProgramStarted, nullptr));
}

TEST(StatisticsHelpers, MachineUidWithoutFingerprintIsZero)
{
    SetMachineIdFunction(nullptr);
    // With no fingerprint function, or one that fails, the uid is 32 zero characters rather than
    // empty.
    EXPECT_EQ(GetMachineUid(), std::string(32, '0'));
    SetMachineIdFunction([](unsigned char*) { return false; });
    EXPECT_EQ(GetMachineUid(), std::string(32, '0'));
    SetMachineIdFunction(nullptr);
}

// The address that the report names comes from the interface of the default route, whatever
// the host name resolves to (often 127.0.1.1) and whatever order the interfaces are listed in.
TEST(StatisticsHelpers, LocalIpIsTheDefaultRoutesAddress)
{
    const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const std::string subnet = "eth1\t0010A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    const std::string viaWlan = "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
    const std::string viaEth = "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    const std::string notUp = "tun0\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n";
    const std::string viaPpp = "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n";
    // A line split by spaces with a non-hex field, plus blank lines, must be skipped without
    // affecting the valid wlan0 route after it.
    const std::string junk = "garbage\neth1 zz 0 0003 0 0 0 00000000\n\n";

    // The two flags in each entry mark a loopback interface and an interface that is up; eth0Down
    // differs from eth0 only in the second.
    const LocalAddress lo{"lo", "127.0.0.1", true, true};
    const LocalAddress hostName{"dummy0", "127.0.1.1", false, true};
    const LocalAddress docker{"docker0", "172.17.0.1", false, true};
    const LocalAddress eth1{"eth1", "192.168.16.5", false, true};
    const LocalAddress wlan{"wlan0", "192.168.0.7", false, true};
    const LocalAddress eth0{"eth0", "192.0.2.2", false, true};
    const LocalAddress eth0Down{"eth0", "192.0.2.2", false, false};
    const LocalAddress tun{"tun0", "10.8.0.2", false, true};

    struct Case {
        const char* name;
        std::string table;
        std::vector<LocalAddress> addresses;
        std::string expected;
    };
    // Where a default route leads to an interface with a usable address, that address wins.
    // Otherwise the first listed non-loopback address that is up is used, and with none the answer
    // is empty.
    const Case cases[] = {
        {"lowest metric wins",
         header + subnet + viaWlan + viaEth + notUp,
         {lo, docker, eth1, wlan, eth0, tun},
         "192.0.2.2"},
        {"listing order does not matter", header + viaEth + viaWlan, {eth0, wlan, lo}, "192.0.2.2"},
        {"the only default route", header + subnet + viaWlan, {lo, docker, eth1, wlan, eth0}, "192.168.0.7"},
        {"malformed lines are skipped", header + junk + viaWlan, {lo, eth1, wlan}, "192.168.0.7"},
        {"no default route: first non-loopback", header + subnet + notUp, {lo, hostName, docker, eth1}, "172.17.0.1"},
        {"route table unreadable", "", {lo, eth1}, "192.168.16.5"},
        {"route interface without IPv4", header + viaPpp, {lo, tun, eth0}, "10.8.0.2"},
        {"route interface down", header + viaEth, {lo, eth0Down, eth1}, "192.168.16.5"},
        {"loopback only", header + viaEth, {lo, hostName}, ""},
        {"nothing at all", "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChooseLocalIp(c.table, c.addresses), c.expected);
    }
    // Between the wlan0 route (metric 600) and the eth0 route (metric 100), the lower metric is
    // chosen.
    EXPECT_EQ(DefaultRouteInterface(header + viaWlan + viaEth), "eth0");
    EXPECT_EQ(DefaultRouteInterface(header + subnet + notUp), "");

    // This machine: a loopback address is never the answer (the tests run where only the
    // loopback interface exists, so the answer there is empty).
    EXPECT_NE(GetLocalIp().rfind("127.", 0), 0u) << GetLocalIp();
}

TEST(StatisticsHelpers, Decimals)
{
    // Each minimum is written as max - 1, because the literal of the minimum itself does not fit
    // its signed type.
    EXPECT_EQ(IntToDecimal(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(UInt64ToDecimal(18446744073709551615u), "18446744073709551615");
    EXPECT_EQ(Int64ToDecimal(-9223372036854775807 - 1), "-9223372036854775808");
    // The first call time is fixed once taken, so repeated calls agree.
    EXPECT_EQ(GetFirstCallTime(), GetFirstCallTime());
}

} // namespace
} // namespace morv::downloader
