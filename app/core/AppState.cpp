/*
 * Turns byte counts into binary-unit texts and seconds into clock texts, and measures intervals on
 * the steady clock; none of the functions keeps state.
 */
#include "app/core/AppState.h"

#include <cstdio>

namespace morv::downloader {

namespace {

constexpr std::uint64_t kKB = 1ull << 10;
constexpr std::uint64_t kMB = 1ull << 20;
constexpr std::uint64_t kGB = 1ull << 30;
constexpr std::uint64_t kTB = 1ull << 40;

QString Fixed(std::uint64_t bytes, std::uint64_t unit, const char* name)
{
    char text[64];
    // 1536 bytes over kKB give "1.50 KB". The 64-character buffer has room for any count, because
    // the largest unit is TB.
    std::snprintf(text, sizeof text, "%-.2f %s", static_cast<double>(bytes) / static_cast<double>(unit), name);
    return QString::fromLatin1(text);
}

} // namespace

QString FormatSize(std::uint64_t bytes)
{
    // The largest unit is tried first, so 1023 bytes stay "1023 Byte" and 1024 bytes become "1.00
    // KB".
    if (bytes >= kTB) return Fixed(bytes, kTB, "TB");
    if (bytes >= kGB) return Fixed(bytes, kGB, "GB");
    if (bytes >= kMB) return Fixed(bytes, kMB, "MB");
    if (bytes >= kKB) return Fixed(bytes, kKB, "KB");
    return QStringLiteral("%1 Byte").arg(bytes);
}

QString FormatSizeMB(std::uint64_t bytes)
{
    if (bytes >= kTB) return Fixed(bytes, kTB, "TB");
    if (bytes >= kGB) return Fixed(bytes, kGB, "GB");
    return Fixed(bytes, kMB, "MB");
}

QString FormatDuration(std::uint32_t seconds)
{
    char text[32];
    // 3725 seconds give 01:02:05, and 360000 seconds give 100:00:00.
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
    return QString::fromLatin1(text);
}

std::uint64_t GetElapsedMs(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point start)
{
    // The times are compared before subtracting, so the unsigned result never comes from a
    // negative duration.
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

} // namespace morv::downloader
