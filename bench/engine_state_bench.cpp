// Cost of the state queries that the application makes every two seconds, with many peers.
//
// Run inside a private network namespace (it listens and connects on loopback only):
//   unshare -rn sh -c 'ip link set lo up && build/bench/engine_state_bench [peers]'
// It adds one torrent through the C interface, opens `peers` (default 200) BitTorrent
// connections to it from distinct loopback addresses (127.0.1.x), each with a handshake, and
// then times KNBT_Downloader_GetState, KNBT_GetDownloaderInfo and the peer list.
#include "knbt.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string Str(const std::string& s)
{
    return std::to_string(s.size()) + ":" + s;
}

// A one-file torrent of `size` zero bytes; returns the info-hash.
std::string WriteTorrent(const std::string& path, std::size_t size)
{
    const int piece = 16384;
    std::string pieces;
    const std::string zeros(piece, '\0');
    unsigned char digest[SHA_DIGEST_LENGTH];
    for (std::size_t at = 0; at < size; at += piece) {
        const std::size_t n = std::min<std::size_t>(piece, size - at);
        SHA1(reinterpret_cast<const unsigned char*>(zeros.data()), n, digest);
        pieces.append(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
    }
    const std::string info = "d" + Str("length") + "i" + std::to_string(size) + "e" + Str("name") + Str("bench.bin") +
                             Str("piece length") + "i" + std::to_string(piece) + "e" + Str("pieces") + Str(pieces) +
                             "e";
    std::ofstream(path, std::ios::binary) << "d" + Str("info") + info + "e";
    SHA1(reinterpret_cast<const unsigned char*>(info.data()), info.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), SHA_DIGEST_LENGTH);
}

int ConnectPeer(int index, int port, const std::string& infoHash)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000100u + static_cast<std::uint32_t>(index / 250) * 256u +
                                  static_cast<std::uint32_t>(index % 250 + 1));
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    remote.sin_addr.s_addr = htonl(0x7F000001u);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        return -1;
    }
    char id[21];
    std::snprintf(id, sizeof(id), "-BN0001-%012d", index);
    const std::string handshake = std::string("\x13"
                                              "BitTorrent protocol") +
                                  std::string(8, '\0') + infoHash + std::string(id, 20);
    if (::write(fd, handshake.data(), handshake.size()) != static_cast<ssize_t>(handshake.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

template <typename F> double MicrosPerCall(int calls, F f)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

} // anonymous namespace

int main(int argc, char** argv)
{
    const int peers = argc > 1 ? std::atoi(argv[1]) : 200;
    char dirTemplate[] = "/tmp/knbt-bench-XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);
    ::setenv("KNBT_DHT_ROUTERS", "127.0.0.1:1", 1);
    ::setenv("KNBT_DHT_NODES", "127.0.0.1:2", 1);
    ::setenv("KNBT_PEER_LOG_DIR", (dir + "/mvbt").c_str(), 1);
    ::setenv("KNBT_EXCEPTION_LOG", (dir + "/knbtlog.knbt").c_str(), 1);
    ::setenv("KNBT_CRASH_DIR", (dir + "/crash").c_str(), 1);

    const std::string infoHash = WriteTorrent(dir + "/bench.torrent", 64 * 1024 * 1024);
    KNBT_STARTUP_PARAM start{};
    start.flags = KNBT_TUNE_SETTINGS; // connections_limit 4000
    start.firstPort = 9805;
    start.lastPort = 9815;
    if (!KNBT_Startup(start)) return 1;
    std::u16string torrent, save;
    for (char c : dir + "/bench.torrent") torrent += static_cast<char16_t>(c);
    for (char c : dir + "/save") save += static_cast<char16_t>(c);
    KNBT_DOWNLOADER h = KNBT_Downloader_Initialize(torrent.c_str(), save.c_str(), nullptr, 1, 0, 0, 0, nullptr, 0, 0);
    if (h == nullptr) return 1;

    // A torrent that still checks its files turns peers away.
    for (int wait = 0; wait < 100 && KNBT_Downloader_GetState(h) != KNBT_STATE_DOWNLOADING; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<int> sockets;
    for (int i = 0; i < peers; ++i) {
        const int fd = ConnectPeer(i, 9805, infoHash);
        if (fd >= 0) sockets.push_back(fd);
        // The session's listen backlog is short; a burst of connections would wait for the
        // kernel's retransmissions.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    KNBT_DOWNLOADER_INFO info{};
    for (int wait = 0; wait < 300; ++wait) {
        KNBT_GetDownloaderInfo(h, &info);
        if (info.numPeers >= peers) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("connected peers: %d of %d (%zu sockets)\n", info.numPeers, peers, sockets.size());

    const int calls = 200;
    const double state = MicrosPerCall(calls, [&] { KNBT_Downloader_GetState(h); });
    const double record = MicrosPerCall(calls, [&] { KNBT_GetDownloaderInfo(h, &info); });
    const double single = MicrosPerCall(calls, [&] {
        KNBT_Downloader_GetProgress(h);
        KNBT_Downloader_GetDownloadSpeed(h);
        KNBT_Downloader_GetDownloadedBytes(h);
        KNBT_Downloader_GetTotalFileSize(h);
    });
    const double list = MicrosPerCall(calls, [&] {
        KNBT_PEER_INFO_LIST* l = nullptr;
        KNBT_GetDownloaderPeerInfoList(h, &l);
        KNBT_FreeDownloaderPeerInfoList(l);
    });
    std::printf("peers in the record at the end: %d\n", info.numPeers);
    std::printf("KNBT_Downloader_GetState:        %8.1f us per call\n", state);
    std::printf("KNBT_GetDownloaderInfo:          %8.1f us per call\n", record);
    std::printf("four single-value queries:       %8.1f us per set\n", single);
    std::printf("peer list (get + free):          %8.1f us per call\n", list);
    for (int fd : sockets) ::close(fd);
    std::system(("rm -rf '" + dir + "'").c_str());
    std::fflush(stdout);
    // The engine keeps its session until the process ends; skip the static destructors.
    std::_Exit(0);
}
