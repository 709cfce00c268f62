/*
 * Forwards each engine call to the matching KNBT_ C function, passing handles straight through and
 * turning the results into C++ types such as bool.
 */
#include "app/core/DownloadEngine.h"

namespace morv::downloader {

void KnbtEngine::SetDownloadResultCallback(KNBT_RESULT_CALLBACK callback)
{
    KNBT_SetDownloadResultCallback(callback);
}

bool KnbtEngine::Startup(const KNBT_STARTUP_PARAM& param)
{
    // Any non-zero result of KNBT_Startup counts as success.
    return KNBT_Startup(param) != 0;
}

bool KnbtEngine::AddHoleServer(const std::string& address, std::int32_t port)
{
    // The address goes over as a c_str() pointer that is valid only for the call; a non-zero
    // result counts as success.
    return KNBT_AddHoleServer(address.c_str(), port) != 0;
}

void KnbtEngine::SetUploadSpeedLimit(std::int32_t bytesPerSecond)
{
    KNBT_SetUploadSpeedLimit(bytesPerSecond);
}

void KnbtEngine::SetDownloadSpeedLimit(std::int32_t bytesPerSecond)
{
    KNBT_SetDownloadSpeedLimit(bytesPerSecond);
}

KNBT_DOWNLOADER KnbtEngine::Initialize(const DownloaderParams& params)
{
    // Each bool becomes 1 or 0, and the seventh and eighth arguments are always 0 and nullptr; the
    // three paths are passed as c_str() pointers.
    return KNBT_Downloader_Initialize(params.torrentFile.c_str(), params.saveFolder.c_str(), params.resumeFile.c_str(),
                                      params.storageMode, params.paused ? 1 : 0, params.seedMode ? 1 : 0, 0, nullptr,
                                      params.customProtocol ? 1 : 0, params.compression ? 1 : 0);
}

void KnbtEngine::Release(KNBT_DOWNLOADER handle)
{
    // The second argument is always 0.
    KNBT_Downloader_Release(handle, 0);
}

KNBT_DOWNLOADER_STATE KnbtEngine::GetState(KNBT_DOWNLOADER handle)
{
    return KNBT_Downloader_GetState(handle);
}

std::uint64_t KnbtEngine::GetTotalFileSize(KNBT_DOWNLOADER handle)
{
    return KNBT_Downloader_GetTotalFileSize(handle);
}

std::uint64_t KnbtEngine::GetDownloadedBytes(KNBT_DOWNLOADER handle)
{
    return KNBT_Downloader_GetDownloadedBytes(handle);
}

float KnbtEngine::GetProgress(KNBT_DOWNLOADER handle)
{
    return KNBT_Downloader_GetProgress(handle);
}

std::int32_t KnbtEngine::GetDownloadSpeed(KNBT_DOWNLOADER handle)
{
    return KNBT_Downloader_GetDownloadSpeed(handle);
}

} // namespace morv::downloader
