// The server configuration file: whether a newer build exists (DownLoaderVersion,
// DownLoaderUrl) and which files make up the package (a count, then the lists CurUrl and
// TorrentUrl, each item ended by ";").
//
// Only the first 1024 bytes are read, up to the first zero byte. Keys are found by plain,
// case-sensitive substring search at their first occurrence. The file begins with its count
// item: the count is the text between the file's first "=" and its first ";". A list runs from
// the second character after its key up to the next "\n". Format errors are logged and leave
// what they concern as it was. The functions keep no state and run on any thread.
#ifndef KNBT_APP_CORE_SERVERCONFIG_H
#define KNBT_APP_CORE_SERVERCONFIG_H

#include "app/core/AppState.h"

#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morv::downloader {

constexpr std::size_t kConfigTextLimit = 1024;
// The most bytes that the configuration's download may have: far more than is ever read.
constexpr std::uint64_t kConfigDownloadMaxBytes = 64 * 1024;
constexpr std::size_t kConfigListItemLimit = 259;  // a list item of 260 characters or more is refused
constexpr std::size_t kConfigVersionLimit = 63;    // DownLoaderVersion
constexpr std::size_t kConfigUpdateUrlLimit = 255; // DownLoaderUrl

// Where the configuration's local copy is kept: `folder`, "/", the last element of the
// address's path. An address whose last element is empty, "." or ".." gives an empty path.
std::string ServerConfigLocalPath(const std::string& folder, const std::string& url);

// The first 1024 bytes of the file, up to its first zero byte; false when it cannot be read.
bool ReadServerConfigText(const std::string& path, std::string* text);

enum class ConfigValueStatus {
    Ok,
    NoKey,       // the key is missing
    NoEquals,    // no "=" at or after the key
    NoSemicolon, // no ";" after that "="
    TooLong,     // longer than the caller's limit: refused, never cut
};

// A single value such as DownLoaderVersion or DownLoaderUrl: the text between the first "=" at
// or after the key and the first ";" after that "=" (8-bit, as it stands in the file).
ConfigValueStatus FindConfigValue(std::string_view text, std::string_view key, std::size_t maxLength,
                                  std::string* value);

// What the package part of the file says.
struct ServerConfig {
    bool countFound = false;     // the count item was read
    std::uint32_t itemCount = 0; // N: the count, 0 to 7 (8 or more, or negative, gives 1)
    std::uint32_t fileCount = 1; // files to fetch: N, but 1 when N is 0
    // Item i of each list, converted to UTF-16; empty optional: entry i is left as it was.
    std::array<std::optional<QString>, kMaxPackageFiles> curUrl;
    std::array<std::optional<QString>, kMaxPackageFiles> torrentUrl;
    QStringList errors; // the format errors, as they are logged
};

// Parses the text (already cut to its first 1024 bytes and its first zero byte).
ServerConfig ParseServerConfigText(std::string_view text);

// Puts the parsed counts and entries into the file list and the settings record; with no
// count item both counts keep their values.
void ApplyServerConfig(const ServerConfig& config, DownloadFileList& files, DownloadSettings& settings);

// Dotted versions: above 0 when `a` is newer than `b`, 0 when equal, below 0 when older. For
// two versions with the same number of components the first differing component decides and
// the difference of its numbers is returned (clamped to the range of int; components of any
// length are compared exactly). A first text without "." compares as equal to anything.
int CompareVersion(QStringView a, QStringView b);

} // namespace morv::downloader

#endif
