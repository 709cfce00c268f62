// The server configuration file, as any server (or anyone between it and us) may send it:
// values are found or refused as a whole, lists never give more items than the count, and
// version texts compare without overflow.
#include "FuzzCheck.h"
#include "app/core/ServerConfig.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

using namespace morv::downloader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The reader's cut: 1024 bytes, up to the first zero.
    text = text.substr(0, std::min(text.find('\0'), kConfigTextLimit));

    const ServerConfig config = ParseServerConfigText(text);
    FUZZ_CHECK(config.itemCount < 8);
    FUZZ_CHECK(config.fileCount >= 1 && config.fileCount <= 7);
    for (std::size_t i = 0; i < static_cast<std::size_t>(kMaxPackageFiles); ++i) {
        for (const auto* item : {&config.curUrl[i], &config.torrentUrl[i]}) {
            if (item->has_value()) FUZZ_CHECK(static_cast<std::size_t>(item->value().size()) <= kConfigListItemLimit);
        }
    }
    DownloadFileList files;
    DownloadSettings settings;
    ApplyServerConfig(config, files, settings);

    for (const char* key : {"DownLoaderVersion", "DownLoaderUrl"}) {
        std::string value = "unchanged";
        const std::size_t limit = key[9] == 'V' ? kConfigVersionLimit : kConfigUpdateUrlLimit;
        const ConfigValueStatus status = FindConfigValue(text, key, limit, &value);
        if (status == ConfigValueStatus::Ok) {
            FUZZ_CHECK(value.size() <= limit && value.find(';') == std::string::npos);
            FUZZ_CHECK(text.find(value) != std::string_view::npos);
        }
    }
    // Two halves of the input as versions (any length of component). A version equals itself,
    // unless it starts with ".": the comparison keeps the old rule that a "." at the very start
    // of the second text leaves that text's component as it was.
    const QString whole = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    const QString a = whole.left(whole.size() / 2), b = whole.mid(whole.size() / 2);
    CompareVersion(a, b);
    if (!a.startsWith(u'.')) FUZZ_CHECK(CompareVersion(a, a) == 0);
    return 0;
}
