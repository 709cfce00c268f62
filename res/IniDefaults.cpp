/*
 * Defines the embedded INI's keys with their buffer sizes and built-in defaults, and reads them
 * one at a time. Each read loads a fresh copy of the embedded INI resource and looks the key up in
 * section General. A missing resource or key falls back to the key's default.
 */
#include "res/IniDefaults.h"

#include "res/IniReader.h"
#include "res/Resource.h"

#include <cstdlib>
#include <vector>

#ifndef KNBT_DEFAULT_DOWNLOAD_HOST
#define KNBT_DEFAULT_DOWNLOAD_HOST "download.morvane.com"
#endif

namespace morv::downloader {

// The server URL is built by joining string literals, so a build that defines its own download
// host changes every URL below that uses it.
#define KNBT_DEFAULT_SERVER "http://" KNBT_DEFAULT_DOWNLOAD_HOST

namespace {
constexpr const char* kDefaultConfigureUrl = KNBT_DEFAULT_SERVER "/ZEKRADownloader/config/ZEKRADownloaderInfo.ini";
} // namespace

const char* const kIniSection = "General";

const IniKey kIniProductName{"ProductName", 128, "RODovevedoro"};
const IniKey kIniInstallPacketSize{"InstallPacketSize", 256, ""};
const IniKey kIniProductTitle{"ProductTitle", 256, "TEV"};
const IniKey kIniConfigureFileDownloadUrl{"configureFileDownloadUrl", 256, kDefaultConfigureUrl};
const IniKey kIniProductRegistryKey{"ProductRegistryKey", 256, "Software\\Morvane\\ZEKRADownloader"};
const IniKey kIniSingleApplicationMutex{"singleApplicationMutex", 128, "Downloader_Mutex"};
const IniKey kIniStatisticsUrl{"statisticsUrl", 128, KNBT_DEFAULT_SERVER "/ZEKRADownloader/ZEKRAlog.php?"};
const IniKey kIniWebsiteUrl{"websiteUrl", 256, kDefaultConfigureUrl};

std::string ReadEmbeddedIniValue(const IniKey& key)
{
    std::size_t size = 0;
    const std::unique_ptr<char[]> text = LoadResourceToMemory(kIniResourceId, kIniResourceType, size);
    // Zero-filled so the text taken from it always ends inside the buffer. A null text from a
    // missing resource makes ReadIniValue copy the default instead.
    std::vector<char> buffer(key.bufferSize, 0);
    ReadIniValue(kIniSection, key.name, buffer.data(), buffer.size(), key.builtInDefault, text.get());
    return std::string(buffer.data());
}

std::uint64_t ParseInstallPacketSize(const std::string& text)
{
    // strtoll already saturates at the largest value of the sign and gives 0 without digits.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // A negative count wraps round, e.g. "-1" gives 18446744073709551615.
    return static_cast<std::uint64_t>(value);
}

} // namespace morv::downloader
