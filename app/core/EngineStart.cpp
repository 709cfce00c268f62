/*
 * Fills the engine's start parameters from the options and registers the result callback before
 * the engine starts; the introduction server is added only after a successful start.
 */
#include "app/core/EngineStart.h"

#include <glog/logging.h>

#ifndef KNBT_INTRODUCTION_SERVER
#error "KNBT_INTRODUCTION_SERVER names the peer-introduction server (app/core/CMakeLists.txt)"
#endif

namespace morv::downloader {

const char kDefaultHoleServer[] = KNBT_INTRODUCTION_SERVER;

bool StartEngine(DownloadEngine& engine, const EngineStartOptions& options)
{
    KNBT_STARTUP_PARAM param{};
    param.flags = options.flags;
    param.firstPort = options.firstPort;
    param.lastPort = options.lastPort;
    // Points into the string held by options, which stays alive through the Startup call.
    param.protocolId = options.protocolId.c_str();
    engine.SetDownloadResultCallback(options.resultCallback);
    if (!engine.Startup(param)) {
        LOG(ERROR) << "KNBT_Startup() Fail";
        return false;
    }
    // The result is ignored, so an unreachable introduction server does not fail the start.
    engine.AddHoleServer(options.holeServer, options.holeServerPort);
    return true;
}

} // namespace morv::downloader
