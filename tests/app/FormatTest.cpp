/*
 * Checks the text formats of app state: byte counts as a size in the largest fitting unit and in
 * megabytes, seconds as hours:minutes:seconds, and milliseconds elapsed between steady clock
 * points.
 */
#include "app/core/AppState.h"

#include <gtest/gtest.h>

using namespace morv::downloader;

TEST(Format, Sizes)
{
    struct Case {
        std::uint64_t bytes;
        const char* size;
        const char* sizeMB;
    };
    // 1048575 bytes stays in KB yet rounds to "1024.00 KB" at two decimals; ~0ull is 2^64 bytes,
    // 16777216 TB, since TB is the largest unit.
    const Case cases[] = {
        {0, "0 Byte", "0.00 MB"},           {1023, "1023 Byte", "0.00 MB"},
        {1024, "1.00 KB", "0.00 MB"},       {1536, "1.50 KB", "0.00 MB"},
        {524288, "512.00 KB", "0.50 MB"},   {1048575, "1024.00 KB", "1.00 MB"},
        {1048576, "1.00 MB", "1.00 MB"},    {10200547328ull, "9.50 GB", "9.50 GB"},
        {1ull << 40, "1.00 TB", "1.00 TB"}, {~0ull, "16777216.00 TB", "16777216.00 TB"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bytes);
        EXPECT_EQ(FormatSize(k.bytes).toStdString(), k.size);
        EXPECT_EQ(FormatSizeMB(k.bytes).toStdString(), k.sizeMB);
    }
}

TEST(Format, Durations)
{
    EXPECT_EQ(FormatDuration(0).toStdString(), "00:00:00");
    EXPECT_EQ(FormatDuration(3661).toStdString(), "01:01:01");
    EXPECT_EQ(FormatDuration(360000).toStdString(), "100:00:00");
    // Hours are not capped at two digits: 4294967295 s is 1193046 h with 1695 s left, 28 min 15 s.
    EXPECT_EQ(FormatDuration(~0u).toStdString(), "1193046:28:15");
}

TEST(Format, ElapsedIsMonotonicAndNeverWraps)
{
    const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    EXPECT_EQ(GetElapsedMs(start + std::chrono::minutes(2), start), 120000u);
    // A current time before the start yields 0 rather than a wrapped unsigned count.
    EXPECT_EQ(GetElapsedMs(start - std::chrono::seconds(1), start), 0u);
}
