// Usage reports: one HTTP GET per event to the statistics collector, with a query of 18 keys
// about the machine, the downloader named by the handle and the engine's counters.
//
// Reports run synchronously on the thread of their event and block it until the collector has
// answered; reports on different threads may run at the same time. The statistics address,
// the source and the fingerprint function are set once at start-up, before any report.
#ifndef KNBT_APP_CORE_STATISTICS_H
#define KNBT_APP_CORE_STATISTICS_H

#include "app/core/StatisticsSource.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace morv::downloader {

// Result codes of a report (5 is not used).
enum StatisticsResult : int {
    kStatComplete = 0,
    kStatFailed = 1,
    kStatReleasedUnfinished = 2,
    kStatDownloaderCreated = 3,
    kStatReleasedComplete = 4,
    kStatUpdateFailed = 6,
    kStatProgramStarted = 7,
    kStatStartConfirmed = 8,
    kStatInstallerStarted = 9,
};

namespace detial {
// Transfer figures of one downloader; all zero when its status record cannot be read.
struct transfers {
    std::uint64_t downloadedBytes = 0;
    std::uint64_t uploadedBytes = 0;
    std::uint64_t downloadRate = 0; // bytes per second, as the status record gives it (x 1.15)
    std::uint64_t uploadRate = 0;
    float progress = 0.0f; // percent
};
} // namespace detial

// Start-up wiring. The address is the collector's, to which each query is appended as it
// stands (it ends where a query begins, e.g. with "?").
void SetStatisticsUrl(const std::string& url);
const std::string& GetStatisticsUrl();
void SetStatisticsSource(StatisticsSource* source);    // null: no engine figures
void SetMachineIdFunction(MachineIdFunction function); // null: a zero fingerprint

// Builds and sends the report; true when the collector answered 200.
bool ReportStatistics(int result, KNBT_DOWNLOADER handle);
// The same, in the shape of the engine's result callback.
void ReportStatisticsCallback(int32_t result, KNBT_DOWNLOADER handle);

// The query text of a report (without the address), as ReportStatistics sends it.
std::string BuildStatisticsQuery(int result, KNBT_DOWNLOADER handle);

// GETs the statistics address followed by `query`; true on status 200. The body is not read.
bool SendStatistics(const std::string& query);

std::shared_ptr<detial::transfers> GetTransferInfo(KNBT_DOWNLOADER handle);
// The machine's address as the collector should see it: the first IPv4 address of the interface
// that carries the default route, else the first IPv4 address of an interface that is up and not
// the loopback; dotted, empty when there is none. (The host name often resolves to 127.0.1.1.)
std::string GetLocalIp();

// One IPv4 address of an interface, in the order the system lists them.
struct LocalAddress {
    std::string interfaceName;
    std::string address; // dotted
    bool loopback = false;
    bool up = true;
};
// The interface of the default route with the lowest metric in the text of /proc/net/route;
// empty when there is none.
std::string DefaultRouteInterface(const std::string& routeTable);
// GetLocalIp over a given route table and address list.
std::string ChooseLocalIp(const std::string& routeTable, const std::vector<LocalAddress>& addresses);
// The fingerprint as "%08X%08X%08X%08X" of its four little-endian 32-bit words.
std::string GetMachineUid();
// Relative path of the downloader's first file, 8-bit; empty on failure or without a handle.
std::string GetDownloadFilePath(KNBT_DOWNLOADER handle);
// Time of the first call in this process (seconds of the C run-time clock).
std::int64_t GetFirstCallTime();
// The program file's name with its extension.
std::string GetProcessFileName();

std::string IntToDecimal(std::int32_t value);
std::string UInt64ToDecimal(std::uint64_t value);
std::string Int64ToDecimal(std::int64_t value);

} // namespace morv::downloader

#endif
