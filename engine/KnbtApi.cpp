// The exported functions of knbt.h: argument checks, the registry lookup, the fault guard,
// then the kernel or the downloader does the work.
#include "engine/knbt.h"

#include "engine/BTKernel.h"
#include "engine/DownloaderState.h"
#include "engine/FaultGuard.h"
#include "engine/LibraryHooks.h"
#include "engine/PeerLog.h"
#include "engine/Torrent.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using knbt::BTKernel;
using knbt::Downloader;
using knbt::Guarded;

// Process-wide: the callback slot, the state query's once flags and the snapshot.
std::atomic<KNBT_RESULT_CALLBACK> g_callback{nullptr};
// Once flags, read and set only inside KNBT_Downloader_GetState. They are process-wide, so each
// fires once per process, for whichever handle first reaches that state.
bool g_snapshotAttempted = false;
bool g_completeReported = false;
bool g_errorReported = false;
// Valid is stored after the bytes, and the snapshot reader loads it first, so a reader that sees
// true also sees the stored count.
std::atomic<bool> g_snapshotValid{false};
std::atomic<std::uint64_t> g_snapshotBytes{0};

// Maps a handle back to its downloader through the kernel's registry; null when there is no kernel
// or no such downloader.
Downloader* Find(KNBT_DOWNLOADER handle)
{
    BTKernel* kernel = BTKernel::GetInstance(true);
    return kernel != nullptr ? kernel->FindDownloader(handle) : nullptr;
}

// One value of a downloader, read under the guard; `fallback` for a handle that names none.
template <typename T, typename Read>
T ReadDownloader(const char* call, int site, KNBT_DOWNLOADER handle, T fallback, Read read)
{
    // `fallback` is both the answer for an unknown handle and the guard's zero value after a
    // fault.
    return Guarded(call, site, fallback, [&]() -> T {
        Downloader* downloader = Find(handle);
        return downloader != nullptr ? read(*downloader) : fallback;
    });
}

void FireCallback(int result, KNBT_DOWNLOADER handle)
{
    // The slot is loaded once, so the callback that is called is the same one that passed the null
    // check, even if the slot changes meanwhile.
    if (KNBT_RESULT_CALLBACK callback = g_callback.load()) callback(result, handle);
}

} // anonymous namespace

extern "C" {

void KNBT_SetDownloadResultCallback(KNBT_RESULT_CALLBACK callback)
{
    g_callback.store(callback);
}

void InitializeBtSuppDll(void)
{
    // The body does nothing, but the call still runs the guard's Prepare, readying the report
    // paths, and gives tests an injection site.
    Guarded("InitializeBtSuppDll", 64, 0, [] { return 0; });
}

KNBT_BOOL KNBT_Startup(KNBT_STARTUP_PARAM param)
{
    return Guarded("KNBT_Startup", 144, KNBT_BOOL{0}, [&]() -> KNBT_BOOL {
        InitializeBtSuppDll();
        BTKernel* kernel = BTKernel::GetInstance(true);
        if (kernel == nullptr) return 0;
        std::uint16_t first = param.firstPort;
        std::uint16_t last = param.lastPort;
        // An unset or inverted range, or one starting at 32765 or above, is replaced by a random
        // range of 11 ports. r in 0..32767 gives first = 1025 + r % 31642, at most 32666; for
        // example, r = 31650 gives ports 1033..1043.
        if (last == 0 || first > last || first >= 32765) {
            std::srand(static_cast<unsigned>(std::time(nullptr)));
            const int r = std::rand() & 0x7FFF;
            first = static_cast<std::uint16_t>(1025 + r % 31642);
            last = static_cast<std::uint16_t>(first + 10);
        }
        const bool listened = kernel->ListenOn(first, last);
        // Port mapping, local discovery and the DHT start only once a listen socket is open;
        // tuning and the protocol string apply either way.
        if (kernel->IsListening()) {
            if ((param.flags & KNBT_START_UPNP) != 0) kernel->StartPortMapping();
            if ((param.flags & KNBT_START_LSD) != 0) kernel->StartLocalDiscovery();
            if ((param.flags & KNBT_START_DHT) != 0) KNBT_DHT_Start(0);
        }
        if ((param.flags & KNBT_TUNE_SETTINGS) != 0) kernel->ApplyTuning();
        if (param.protocolId != nullptr) kernel->SetProtocolString(param.protocolId);
        // 1 needs both a successful ListenOn and a socket that is still listening.
        return listened && kernel->IsListening() ? 1 : 0;
    });
}

KNBT_BOOL KNBT_AddHoleServer(const char* address, int32_t port)
{
    return Guarded("KNBT_AddHoleServer", 1030, KNBT_BOOL{0}, [&]() -> KNBT_BOOL {
        if (BTKernel* kernel = BTKernel::GetInstance(true)) kernel->AddHoleServer(address, port);
        // Reports success even when no kernel exists.
        return 1;
    });
}

void KNBT_SetUploadSpeedLimit(int32_t bytesPerSecond)
{
    Guarded("KNBT_SetUploadSpeedLimit", 1046, 0, [&] {
        if (BTKernel* kernel = BTKernel::GetInstance(true)) kernel->SetUploadRateLimit(bytesPerSecond);
        return 0;
    });
}

void KNBT_SetDownloadSpeedLimit(int32_t bytesPerSecond)
{
    Guarded("KNBT_SetDownloadSpeedLimit", 1054, 0, [&] {
        if (BTKernel* kernel = BTKernel::GetInstance(true)) kernel->SetDownloadRateLimit(bytesPerSecond);
        return 0;
    });
}

void KNBT_DHT_Start(int32_t)
{
    Guarded("KNBT_DHT_Start", 1195, 0, [] {
        if (BTKernel* kernel = BTKernel::GetInstance(true)) kernel->StartDHT();
        return 0;
    });
}

KNBT_DOWNLOADER KNBT_Downloader_Initialize(const KNBT_WCHAR* torrentFile, const KNBT_WCHAR* saveFolder,
                                           const KNBT_WCHAR* resumeFile, int32_t storageMode, KNBT_BOOL paused,
                                           KNBT_BOOL seedMode, int32_t, const KNBT_WCHAR* rootFolderName,
                                           KNBT_BOOL customProtocol, KNBT_BOOL compression)
{
    return Guarded("KNBT_Downloader_Initialize", 337, KNBT_DOWNLOADER{nullptr}, [&]() -> KNBT_DOWNLOADER {
        if (torrentFile == nullptr || saveFolder == nullptr) return nullptr;
        auto* torrent = new knbt::Torrent();
        // LoadFromFile returns 0 on failure. This function releases the torrent it made on both
        // paths, so it keeps no reference of its own.
        if (torrent->LoadFromFile(torrentFile, 0) == 0) {
            torrent->Release();
            return nullptr;
        }
        Downloader* downloader = nullptr;
        if (BTKernel* kernel = BTKernel::GetInstance(true))
            downloader = kernel->AddDownloader(torrent, saveFolder, resumeFile, rootFolderName, storageMode,
                                               paused != 0, seedMode != 0, customProtocol != 0, compression != 0);
        torrent->Release();
        // The handle is the downloader's pointer, or null without a kernel or when AddDownloader
        // gives none; Find later maps the handle back.
        return reinterpret_cast<KNBT_DOWNLOADER>(downloader);
    });
}

KNBT_RESULT KNBT_Downloader_Release(KNBT_DOWNLOADER handle, KNBT_BOOL deleteFiles)
{
    return Guarded("KNBT_Downloader_Release", 520, KNBT_RESULT{0}, [&]() -> KNBT_RESULT {
        // Returns KNBT_OK even for an unknown handle or when there is no kernel.
        if (BTKernel* kernel = BTKernel::GetInstance(true)) kernel->RemoveDownloader(handle, deleteFiles != 0);
        return KNBT_OK;
    });
}

KNBT_RESULT KNBT_GetDownloaderInfo(KNBT_DOWNLOADER handle, KNBT_DOWNLOADER_INFO* info)
{
    return Guarded("KNBT_GetDownloaderInfo", 906, KNBT_RESULT{0}, [&]() -> KNBT_RESULT {
        Downloader* downloader = Find(handle);
        if (downloader == nullptr || info == nullptr) return KNBT_E_FAIL;
        // Filled into a local record, so the caller's record stays unchanged when GetInfo fails.
        KNBT_DOWNLOADER_INFO filled;
        if (!downloader->GetInfo(filled)) return KNBT_E_FAIL;
        *info = filled;
        return KNBT_OK;
    });
}

KNBT_RESULT KNBT_GetDownloaderPeerInfoList(KNBT_DOWNLOADER handle, KNBT_PEER_INFO_LIST** list)
{
    return Guarded("KNBT_GetDownloaderPeerInfoList", 957, KNBT_RESULT{0}, [&]() -> KNBT_RESULT {
        Downloader* downloader = Find(handle);
        if (downloader == nullptr || list == nullptr) return KNBT_E_FAIL;
        *list = nullptr;
        return downloader->GetPeerInfoList(*list);
    });
}

void KNBT_FreeDownloaderPeerInfoList(KNBT_PEER_INFO_LIST* list)
{
    Guarded("KNBT_FreeDownloaderPeerInfoList", 966, 0, [&] {
        // The list is released with std::free, so it pairs with lists handed out by
        // KNBT_GetDownloaderPeerInfoList; a null list is accepted.
        std::free(list);
        return 0;
    });
}

KNBT_DOWNLOADER_STATE KNBT_Downloader_GetState(KNBT_DOWNLOADER handle)
{
    return Guarded("KNBT_Downloader_GetState", 1743, KNBT_DOWNLOADER_STATE{0}, [&]() -> KNBT_DOWNLOADER_STATE {
        Downloader* downloader = Find(handle);
        // An unknown handle reports the error state, while a fault inside the body gives 0.
        if (downloader == nullptr) return KNBT_STATE_ERROR;
        const KNBT_DOWNLOADER_STATE state = downloader->GetState();
        if (state == KNBT_STATE_DOWNLOADING && !g_snapshotAttempted) {
            // Set before the query, so a failed query is not retried on later polls. The query
            // runs under its own nested guard.
            g_snapshotAttempted = true;
            KNBT_DOWNLOADER_INFO info;
            std::memset(&info, 0, sizeof(info));
            if (KNBT_GetDownloaderInfo(handle, &info) == KNBT_OK) {
                g_snapshotBytes.store(info.downloadedBytes);
                g_snapshotValid.store(true);
            }
        }
        if (state == KNBT_STATE_SEEDING && !g_completeReported) {
            g_completeReported = true;
            FireCallback(KNBT_RESULT_COMPLETE, handle);
        }
        if (state == KNBT_STATE_ERROR && !g_errorReported) {
            g_errorReported = true;
            FireCallback(KNBT_RESULT_FAILED, handle);
        }
        // Every poll advances the peer log for this handle, whatever the state.
        knbt::PeerLog::Instance().Step(handle);
        return state;
    });
}

uint64_t KNBT_Downloader_GetTotalFileSize(KNBT_DOWNLOADER handle)
{
    return ReadDownloader("KNBT_Downloader_GetTotalFileSize", 1753, handle, std::uint64_t{0},
                          [](Downloader& d) { return d.TotalFileSize(); });
}

uint64_t KNBT_Downloader_GetDownloadedBytes(KNBT_DOWNLOADER handle)
{
    return ReadDownloader("KNBT_Downloader_GetDownloadedBytes", 1793, handle, std::uint64_t{0},
                          [](Downloader& d) { return d.DownloadedBytes(); });
}

float KNBT_Downloader_GetProgress(KNBT_DOWNLOADER handle)
{
    return ReadDownloader("KNBT_Downloader_GetProgress", 1803, handle, 0.0f,
                          [](Downloader& d) { return d.ProgressPercent(); });
}

int32_t KNBT_Downloader_GetDownloadSpeed(KNBT_DOWNLOADER handle)
{
    return ReadDownloader("KNBT_Downloader_GetDownloadSpeed", 1813, handle, std::int32_t{0},
                          [](Downloader& d) { return d.DownloadSpeed(); });
}

KNBT_RESULT KNBT_Downloader_GetFilePathName(KNBT_DOWNLOADER handle, int32_t index, KNBT_WCHAR* buffer, uint32_t* size,
                                            KNBT_BOOL fullPath)
{
    return Guarded("KNBT_Downloader_GetFilePathName", 2110, KNBT_RESULT{0}, [&]() -> KNBT_RESULT {
        Downloader* downloader = Find(handle);
        if (downloader == nullptr) return KNBT_ERROR_INVALID_STATE;
        std::u16string path;
        // The downloader's own result comes before the buffer checks, so a bad index is reported
        // even when the buffer is null.
        const KNBT_RESULT found = downloader->GetFilePath(index, fullPath != 0, path);
        if (found != KNBT_OK) return found;
        if (buffer == nullptr || size == nullptr) return KNBT_E_INVALIDARG;
        if (path.empty()) return KNBT_E_FAIL;
        const std::size_t n = path.size();
        // *size counts KNBT_WCHAR units including the terminator, so a 5-unit path needs 6. With
        // *size 5, the call stores 6 and asks for a larger buffer; with 6, it copies the path and
        // its terminator.
        if (n >= *size) {
            *size = static_cast<std::uint32_t>(n + 1);
            return KNBT_ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(buffer, path.c_str(), (n + 1) * sizeof(KNBT_WCHAR));
        *size = static_cast<std::uint32_t>(n + 1);
        return KNBT_OK;
    });
}

void KNBT_GetFirstDownloadingSnapshot(KNBT_FIRST_DOWNLOADING_SNAPSHOT* snapshot)
{
    // Not guarded: it only reads the two atomics set by the first downloading poll, and gives
    // valid 0 until that poll succeeded.
    if (snapshot == nullptr) return;
    snapshot->valid = g_snapshotValid.load() ? 1 : 0;
    snapshot->downloadedBytes = g_snapshotBytes.load();
}

void KNBT_GetEngineByteCounters(KNBT_ENGINE_BYTE_COUNTERS* counters)
{
    // A null pointer is ignored, and the call runs outside the guard.
    if (counters != nullptr) knbt::ReadEngineByteCounters(*counters);
}

} // extern "C"
