/*
 * Builds a percent-encoded query of download figures and sends it as an HTTP GET to the statistics
 * address. State is process-wide: the address, the StatisticsSource that supplies the engine's
 * figures and the machine-id function, all set through the Set functions before reports are made.
 * Without a source the figures come out empty or zero, and without a machine-id function the uid
 * comes from a zeroed digest. ReportStatisticsCallback has the engine's result-callback type, so
 * each engine result can trigger one report.
 */
#include "app/core/Statistics.h"

#include "platform/HttpClient.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <type_traits>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <unistd.h>

namespace morv::downloader {

namespace {

constexpr const char* kUserAgent = "Browser1.0";
constexpr const char* kCaller = "KNBT_3.6.1";
constexpr const char* kType = "5";
// No time-outs are asked for; these stand in for the platform defaults, so that a collector
// that never answers cannot hold the reporting thread for ever.
constexpr long kConnectTimeoutMs = 60000;
constexpr long kStallTimeoutMs = 60000;

// The query is appended to this text directly; no separator is added between them.
std::string g_statisticsUrl;
// Not owned here; null makes every figure that needs it empty or zero.
std::atomic<StatisticsSource*> g_source{nullptr};
std::atomic<MachineIdFunction> g_machineId{nullptr};

// Percent-encoding of a query value: letters, digits and "-._~" stay, every other byte is %XX.
std::string EncodeQueryValue(const std::string& text)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

class QueryBuilder {
public:
    void Add(const char* key, const std::string& value)
    {
        // Only items after the first are preceded by "&"; keys go in as they are, only values are
        // encoded.
        if (!text_.empty()) text_ += '&';
        text_ += key;
        text_ += '=';
        text_ += EncodeQueryValue(value);
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

// Reads only the status of the answer.
class StatusOnly : public platform::HttpHandler {
public:
    // Stays 0 when no head arrives, which SendStatistics counts as a failure.
    long status = 0;
    bool OnHead(const platform::HttpResponseHead& head) override
    {
        status = head.status;
        return false;
    }
    bool OnBody(const char*, std::size_t) override { return false; }
};

} // namespace

void SetStatisticsUrl(const std::string& url)
{
    g_statisticsUrl = url;
}

const std::string& GetStatisticsUrl()
{
    return g_statisticsUrl;
}

void SetStatisticsSource(StatisticsSource* source)
{
    g_source.store(source);
}

void SetMachineIdFunction(MachineIdFunction function)
{
    g_machineId.store(function);
}

std::string IntToDecimal(std::int32_t value)
{
    return std::to_string(value);
}

std::string UInt64ToDecimal(std::uint64_t value)
{
    return std::to_string(value);
}

std::string Int64ToDecimal(std::int64_t value)
{
    return std::to_string(value);
}

std::string GetProcessFileName()
{
    char path[260] = {};
    // readlink does not end the text with a zero byte, so the length n is used; a longer path is
    // cut to its first 259 bytes.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return {};
    const std::string full(path, static_cast<std::size_t>(n));
    const std::size_t slash = full.find_last_of('/');
    return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Picks the interface of the default route from /proc/net/route text: destination and mask both 0
// and RTF_UP set, lowest metric winning, the earlier line on a tie. Example: eth0 at metric 100
// and wlan0 at 600 give "eth0". Lines with fewer than eight fields or a field that does not parse
// are skipped.
std::string DefaultRouteInterface(const std::string& routeTable)
{
    std::istringstream lines(routeTable);
    std::string line;
    std::getline(lines, line); // the column titles
    std::string best;
    unsigned long bestMetric = 0;
    const auto hex = [](const std::string& text, unsigned long& value) {
        char* end = nullptr;
        errno = 0;
        value = std::strtoul(text.c_str(), &end, 16);
        // An empty field or one with characters after the hex digits is refused.
        return !text.empty() && errno == 0 && *end == 0;
    };
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refs, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> mask)) continue;
        unsigned long destinationValue = 0, flagsValue = 0, maskValue = 0, metricValue = 0;
        if (!hex(destination, destinationValue) || !hex(flags, flagsValue) || !hex(mask, maskValue)) continue;
        char* end = nullptr;
        metricValue = std::strtoul(metric.c_str(), &end, 10);
        // The metric is decimal, unlike the other fields, and must parse completely.
        if (*end != 0 || destinationValue != 0 || maskValue != 0 || (flagsValue & RTF_UP) == 0) continue;
        if (best.empty() || metricValue < bestMetric) {
            best = name;
            bestMetric = metricValue;
        }
    }
    return best;
}

std::string ChooseLocalIp(const std::string& routeTable, const std::vector<LocalAddress>& addresses)
{
    // Loopback is refused both by its flag and by a "127." address.
    const auto usable = [](const LocalAddress& a) {
        return a.up && !a.loopback && a.address.compare(0, 4, "127.") != 0;
    };
    const std::string routeInterface = DefaultRouteInterface(routeTable);
    // The default-route interface's first usable address wins; otherwise the first usable address
    // in the list's order; empty when none is usable.
    if (!routeInterface.empty())
        for (const LocalAddress& a : addresses)
            if (a.interfaceName == routeInterface && usable(a)) return a.address;
    for (const LocalAddress& a : addresses)
        if (usable(a)) return a.address;
    return {};
}

std::string GetLocalIp()
{
    std::string routeTable;
    // An unreadable route table stays empty, so only the second pass of ChooseLocalIp applies.
    if (std::FILE* f = std::fopen("/proc/net/route", "re")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) routeTable.append(chunk, n);
        std::fclose(f);
    }
    std::vector<LocalAddress> addresses;
    ifaddrs* entries = nullptr;
    if (getifaddrs(&entries) == 0) {
        for (const ifaddrs* e = entries; e != nullptr; e = e->ifa_next) {
            // Only IPv4 entries with a name are collected.
            if (e->ifa_addr == nullptr || e->ifa_addr->sa_family != AF_INET || e->ifa_name == nullptr) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) continue;
            addresses.push_back(
                LocalAddress{e->ifa_name, text, (e->ifa_flags & IFF_LOOPBACK) != 0, (e->ifa_flags & IFF_UP) != 0});
        }
        freeifaddrs(entries);
    }
    return ChooseLocalIp(routeTable, addresses);
}

// The 16 digest bytes are read as four little-endian 32-bit words, each printed as eight
// upper-case hex digits. Example: bytes 01 02 03 04 give the word 0x04030201, printed "04030201".
std::string GetMachineUid()
{
    unsigned char digest[16] = {};
    const MachineIdFunction machineId = g_machineId.load();
    if (machineId == nullptr || !machineId(digest)) std::fill(std::begin(digest), std::end(digest), 0);
    std::uint32_t words[4];
    for (int i = 0; i < 4; ++i)
        words[i] = static_cast<std::uint32_t>(digest[4 * i]) | static_cast<std::uint32_t>(digest[4 * i + 1]) << 8 |
                   static_cast<std::uint32_t>(digest[4 * i + 2]) << 16 |
                   static_cast<std::uint32_t>(digest[4 * i + 3]) << 24;
    char text[33];
    std::snprintf(text, sizeof(text), "%08X%08X%08X%08X", words[0], words[1], words[2], words[3]);
    return text;
}

std::string GetDownloadFilePath(KNBT_DOWNLOADER handle)
{
    StatisticsSource* source = g_source.load();
    if (handle == nullptr || source == nullptr) return {};
    KNBT_WCHAR buffer[260] = {};
    uint32_t size = 260;
    // A non-zero result means failure and gives an empty path.
    if (source->GetFilePathName(handle, 0, buffer, &size, 0) != 0u) return {};
    // The C run-time's plain conversion: one byte per character, none above 255.
    std::string path;
    // Any character above 255 empties the whole path; with no zero in the buffer the loop stops
    // after 260 characters.
    for (std::size_t i = 0; i < 260 && buffer[i] != 0; ++i) {
        if (buffer[i] > 255) return {};
        path += static_cast<char>(buffer[i]);
    }
    return path;
}

std::int64_t GetFirstCallTime()
{
    // A function-local static, set once on the first call, so every later call returns the same
    // moment.
    static const std::int64_t first = static_cast<std::int64_t>(std::time(nullptr));
    return first;
}

std::shared_ptr<detial::transfers> GetTransferInfo(KNBT_DOWNLOADER handle)
{
    // Every figure stays 0 when there is no source or its call fails.
    auto figures = std::make_shared<detial::transfers>();
    StatisticsSource* source = g_source.load();
    KNBT_DOWNLOADER_INFO info{};
    if (source != nullptr && source->GetDownloaderInfo(handle, &info) == 0u) {
        figures->downloadedBytes = info.downloadedBytes;
        figures->uploadedBytes = info.uploadedBytes;
        figures->downloadRate = static_cast<std::uint64_t>(static_cast<std::int64_t>(info.downloadRate));
        figures->uploadRate = static_cast<std::uint64_t>(static_cast<std::int64_t>(info.uploadRate));
        figures->progress = info.progressPercent;
    }
    return figures;
}

// Builds the query with its keys in a fixed order. downloadbytes counts bytes since the
// first-downloading snapshot: total 5000 with snapshot 1200 gives 3800, while a created result or
// an invalid snapshot gives 0. uploadbytes repeats totaluploadbytes.
std::string BuildStatisticsQuery(int result, KNBT_DOWNLOADER handle)
{
    StatisticsSource* source = g_source.load();
    QueryBuilder q;
    q.Add("userip", GetLocalIp());
    q.Add("uid", GetMachineUid());
    q.Add("url", GetDownloadFilePath(handle));
    q.Add("caller", kCaller);
    q.Add("type", kType);
    q.Add("result", IntToDecimal(result));
    const std::shared_ptr<detial::transfers> t = GetTransferInfo(handle);
    q.Add("totaldownloadbytes", UInt64ToDecimal(t->downloadedBytes));
    q.Add("totaluploadbytes", UInt64ToDecimal(t->uploadedBytes));
    q.Add("progress", IntToDecimal(static_cast<std::int32_t>(t->progress)));
    KNBT_FIRST_DOWNLOADING_SNAPSHOT snapshot{};
    if (source != nullptr) source->GetFirstDownloadingSnapshot(&snapshot);
    const std::uint64_t sinceFirst =
        result == kStatDownloaderCreated || snapshot.valid == 0 ? 0 : t->downloadedBytes - snapshot.downloadedBytes;
    q.Add("downloadbytes", UInt64ToDecimal(sinceFirst));
    q.Add("uploadbytes", UInt64ToDecimal(t->uploadedBytes));
    q.Add("downloadspeed", UInt64ToDecimal(t->downloadRate));
    q.Add("uploadspeed", UInt64ToDecimal(t->uploadRate));
    std::int64_t seconds = 0;
    // The clock starts at the first report with a handle, which therefore reports 0 seconds;
    // reports without a handle neither start it nor read it.
    if (handle != nullptr) {
        const std::int64_t first = GetFirstCallTime(); // starts the clock on the first such report
        seconds = static_cast<std::int64_t>(std::time(nullptr)) - first;
    }
    q.Add("downloadtime", Int64ToDecimal(seconds));
    KNBT_ENGINE_BYTE_COUNTERS counters{};
    if (source != nullptr) source->GetEngineByteCounters(&counters);
    q.Add("p2pdownloadbytes", UInt64ToDecimal(counters.tcpBytes));
    q.Add("p2spdownloadbytes", UInt64ToDecimal(counters.webSeedBytes));
    q.Add("utpdownloadbytes", UInt64ToDecimal(counters.utpBytes));
    q.Add("processName", GetProcessFileName());
    return q.Text();
}

bool SendStatistics(const std::string& query)
{
    platform::HttpRequestOptions options;
    options.userAgent = kUserAgent;
    options.systemProxy = true;
    options.connectTimeoutMs = kConnectTimeoutMs;
    options.stallTimeoutMs = kStallTimeoutMs;
    StatusOnly answer;
    // HttpGet's own result is not looked at; success is judged from the status alone.
    platform::HttpGet(g_statisticsUrl + query, options, answer);
    // Only status 200 counts: any other answer, or none, gives false.
    return answer.status == 200;
}

bool ReportStatistics(int result, KNBT_DOWNLOADER handle)
{
    return SendStatistics(BuildStatisticsQuery(result, handle));
}

void ReportStatisticsCallback(int32_t result, KNBT_DOWNLOADER handle)
{
    // The callback returns nothing, so the send's result is dropped.
    ReportStatistics(result, handle);
}
// Fails the build if this function's type ever stops matching KNBT_RESULT_CALLBACK.
static_assert(std::is_same_v<decltype(&ReportStatisticsCallback), KNBT_RESULT_CALLBACK>,
              "registered as the engine's result callback");

} // namespace morv::downloader
