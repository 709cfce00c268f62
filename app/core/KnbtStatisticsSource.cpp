/*
 * Forwards statistics queries to the KNBT_ C functions, passing handles, output pointers and
 * buffers through unchanged and returning the engine's result codes as they come.
 */
#include "app/core/StatisticsSource.h"

namespace morv::downloader {

KNBT_RESULT KnbtStatisticsSource::GetDownloaderInfo(KNBT_DOWNLOADER handle, KNBT_DOWNLOADER_INFO* info)
{
    return KNBT_GetDownloaderInfo(handle, info);
}

KNBT_RESULT KnbtStatisticsSource::GetFilePathName(KNBT_DOWNLOADER handle, int32_t index, KNBT_WCHAR* buffer,
                                                  uint32_t* size, KNBT_BOOL fullPath)
{
    // The buffer and its size pointer reach the engine exactly as given.
    return KNBT_Downloader_GetFilePathName(handle, index, buffer, size, fullPath);
}

void KnbtStatisticsSource::GetFirstDownloadingSnapshot(KNBT_FIRST_DOWNLOADING_SNAPSHOT* snapshot)
{
    KNBT_GetFirstDownloadingSnapshot(snapshot);
}

void KnbtStatisticsSource::GetEngineByteCounters(KNBT_ENGINE_BYTE_COUNTERS* counters)
{
    KNBT_GetEngineByteCounters(counters);
}

} // namespace morv::downloader
