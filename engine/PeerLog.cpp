/*
 * Writes the peer log: a downloader's formatted peer lines and the engine's own notes, appended to
 * one file in the configured folder. Step runs on each state query; it writes the separator once,
 * starts the clock on its first call, and after more than 60 seconds fetches the peer list through
 * the list source, formats each entry with FormatPeerLine and appends the whole text in one write.
 * Note appends one line at any time. Both create the folder before writing.
 */
#include "engine/PeerLog.h"

#include "engine/EngineSettings.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace knbt {

namespace {

// Fixed texts of the log in GBK: "华丽的分割线" (a decorative divider), "UDP直连或穿透" (UDP
// direct or hole-punched) and "标准协议" (standard protocol).
constexpr const char* kSeparator = "\r\n===========================\xbb\xaa\xc0\xf6\xb5\xc4\xb7\xd6\xb8\xee\xcf\xdf"
                                   "==================================\r\n";
constexpr const char* kTypeWebSeed = ", type: P2SP";
constexpr const char* kTypeUtp = ", type: UDP\xd6\xb1\xc1\xac\xbb\xf2\xb4\xa9\xcd\xb8";
constexpr const char* kTypeStandard = ", type: \xb1\xea\xd7\xbc\xd0\xad\xd2\xe9";

// Keeps only the low 32 bits for the %d fields: 4,294,967,301 bytes are logged as 5.
std::int32_t Low32(std::uint64_t value)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
}

} // anonymous namespace

std::string FormatPeerLine(const KNBT_PEER_INFO& peer)
{
    // The entry's texts are zero-terminated within their arrays by construction; bound them
    // anyway, the line is built from plain text and never used as a format.
    std::string line = "ip: ";
    line.append(peer.ip, strnlen(peer.ip, sizeof(peer.ip)));
    line += ", client: ";
    line.append(peer.client, strnlen(peer.client, sizeof(peer.client)));
    line += peer.type == KNBT_PEER_WEBSEED ? kTypeWebSeed : peer.type == KNBT_PEER_UTP ? kTypeUtp : kTypeStandard;
    char numbers[160];
    std::snprintf(numbers, sizeof(numbers),
                  ", downloadBytes: %d, downloadSpeed: %d/s, uploadBytes: %d, uploadSpeed: %d/s\r\n",
                  Low32(peer.downloadedBytes), peer.downloadRate, Low32(peer.uploadedBytes), peer.uploadRate);
    line += numbers;
    return line;
}

PeerLog::PeerLog(std::string folder, Clock clock, ListSource source)
    : folder_(std::move(folder)), clock_(std::move(clock)), source_(std::move(source))
{
}

bool PeerLog::Append(const std::string& text) const
{
    std::FILE* file = std::fopen(FilePath().c_str(), "ab");
    if (file == nullptr) return false;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    return true;
}

void PeerLog::MakeFolder() const
{
    // Private to the user: the folder only exists for this log.
    std::string made;
    // Creates each prefix up to a '/' and then the whole path; the search starts at index 1 so a
    // leading '/' gives no empty prefix: "/a/b" makes "/a", then "/a/b". Failures, such as a
    // folder that already exists, are ignored.
    for (std::size_t sep = folder_.find('/', 1);; sep = folder_.find('/', sep + 1)) {
        made = sep == std::string::npos ? folder_ : folder_.substr(0, sep);
        if (!made.empty()) ::mkdir(made.c_str(), 0700);
        if (sep == std::string::npos) break;
    }
}

void PeerLog::Note(const std::string& line) const
{
    MakeFolder();
    Append(line + "\r\n");
}

void PeerLog::Step(KNBT_DOWNLOADER handle)
{
    if (!separatorWritten_) {
        separatorWritten_ = true;
        MakeFolder();
        Append(kSeparator);
    }
    // The first query only sets the clock, so the first dump comes after the first full minute.
    if (!clockStarted_) {
        clockStarted_ = true;
        lastDump_ = clock_();
    }
    const std::time_t now = clock_();
    if (!(std::difftime(now, lastDump_) > 60.0)) return;

    KNBT_PEER_INFO_LIST* list = source_(handle);
    // No list (no peers, or the query failed) still counts as a dump, so the source is asked again
    // only a minute later.
    if (list == nullptr) {
        lastDump_ = now;
        return;
    }
    std::string text;
    for (int i = 0; i < list->count; ++i) text += FormatPeerLine(list->entries[i]);
    text += "\r\n";
    KNBT_FreeDownloaderPeerInfoList(list);
    if (!Append(text)) return; // the next query tries again
    lastDump_ = now;
}

PeerLog& PeerLog::Instance()
{
    static PeerLog log(
        GetEngineSettings().peerLogDir, [] { return std::time(nullptr); },
        [](KNBT_DOWNLOADER handle) {
            KNBT_PEER_INFO_LIST* list = nullptr;
            if (KNBT_GetDownloaderPeerInfoList(handle, &list) != KNBT_OK)
                return static_cast<KNBT_PEER_INFO_LIST*>(nullptr);
            return list;
        });
    return log;
}

} // namespace knbt
