// Starting the engine at program start: the result callback, the listen ports, local service
// discovery, port mapping, DHT and the private protocol identifier, then the peer-introduction
// server.
#ifndef KNBT_APP_CORE_ENGINESTART_H
#define KNBT_APP_CORE_ENGINESTART_H

#include "app/core/DownloadEngine.h"

#include <cstdint>
#include <string>

namespace morv::downloader {

// The private protocol identifier that marks the program's own peers (17 ASCII characters).
inline constexpr char kDefaultProtocolId[] = "MorvaneKNBTPeer36";
// The peer-introduction server's IPv4 address: the build setting KNBT_INTRODUCTION_SERVER
// (127.0.0.1 unless the publisher names the product's server).
extern const char kDefaultHoleServer[];

struct EngineStartOptions {
    std::uint32_t flags = 0x00010101; // local discovery, port mapping, DHT; no tuning
    std::uint16_t firstPort = 9005;
    std::uint16_t lastPort = 9015;
    std::string protocolId = kDefaultProtocolId;
    std::string holeServer = kDefaultHoleServer;
    std::int32_t holeServerPort = 8080;
    KNBT_RESULT_CALLBACK resultCallback = nullptr; // the statistics report
};

// Registers the callback, starts the engine and adds the introduction server. False when the
// engine does not listen (the caller shows the port range and ends the program).
bool StartEngine(DownloadEngine& engine, const EngineStartOptions& options);

// The message shown when the engine does not start.
inline constexpr char kEngineStartFailedText[] =
    "BT file initialization failed\xEF\xBC\x81\n\r Please confirm whether port[9005 to 9015]is in use\xEF\xBC\x81";

} // namespace morv::downloader

#endif
