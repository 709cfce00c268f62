// What the statistics report reads from the engine and the machine, behind a narrow interface
// so that the report can be tested without an engine.
#ifndef KNBT_APP_CORE_STATISTICSSOURCE_H
#define KNBT_APP_CORE_STATISTICSSOURCE_H

#include "engine/knbt.h"

namespace morv::downloader {

class StatisticsSource {
public:
    virtual ~StatisticsSource() = default;
    // As KNBT_GetDownloaderInfo.
    virtual KNBT_RESULT GetDownloaderInfo(KNBT_DOWNLOADER handle, KNBT_DOWNLOADER_INFO* info) = 0;
    // As KNBT_Downloader_GetFilePathName.
    virtual KNBT_RESULT GetFilePathName(KNBT_DOWNLOADER handle, int32_t index, KNBT_WCHAR* buffer, uint32_t* size,
                                        KNBT_BOOL fullPath) = 0;
    // As KNBT_GetFirstDownloadingSnapshot.
    virtual void GetFirstDownloadingSnapshot(KNBT_FIRST_DOWNLOADING_SNAPSHOT* snapshot) = 0;
    // As KNBT_GetEngineByteCounters.
    virtual void GetEngineByteCounters(KNBT_ENGINE_BYTE_COUNTERS* counters) = 0;
};

// The engine itself: forwards to the KNBT_ functions of libknbt.
class KnbtStatisticsSource : public StatisticsSource {
public:
    KNBT_RESULT GetDownloaderInfo(KNBT_DOWNLOADER handle, KNBT_DOWNLOADER_INFO* info) override;
    KNBT_RESULT GetFilePathName(KNBT_DOWNLOADER handle, int32_t index, KNBT_WCHAR* buffer, uint32_t* size,
                                KNBT_BOOL fullPath) override;
    void GetFirstDownloadingSnapshot(KNBT_FIRST_DOWNLOADING_SNAPSHOT* snapshot) override;
    void GetEngineByteCounters(KNBT_ENGINE_BYTE_COUNTERS* counters) override;
};

// Computes the machine's 16-byte fingerprint; false when it cannot.
using MachineIdFunction = bool (*)(unsigned char digest[16]);

} // namespace morv::downloader

#endif
