#include "app/core/EngineStart.h"

#include <glog/logging.h>

namespace morv::downloader {

bool StartEngine(DownloadEngine& engine, const EngineStartOptions& options)
{
    KNBT_STARTUP_PARAM param{};
    param.flags = options.flags;
    param.firstPort = options.firstPort;
    param.lastPort = options.lastPort;
    param.protocolId = options.protocolId.c_str();
    engine.SetDownloadResultCallback(options.resultCallback);
    if (!engine.Startup(param)) {
        LOG(ERROR) << "KNBT_Startup() Fail";
        return false;
    }
    engine.AddHoleServer(options.holeServer, options.holeServerPort);
    return true;
}

} // namespace morv::downloader
