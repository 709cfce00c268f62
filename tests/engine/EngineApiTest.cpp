// The engine through its C interface only (links libknbt). Each test runs in its own process
// (CTest), inside a private network namespace.
#include "knbt.h"

#include "support/LocalHttpServer.h"
#include "support/TestEnvironment.h"
#include "support/TestTorrents.h"

#include <arpa/inet.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace knbt::test;

namespace {

// Adds a torrent with fixed options, converting the paths to UTF-16. A null resume pointer passes
// null, while a pointer to an empty string passes an empty string; the tests below treat these two
// differently.
KNBT_DOWNLOADER Add(const std::string& torrent, const std::string& dir, const std::u16string* resume, bool paused)
{
    const std::u16string t = W(torrent), d = W(dir);
    return KNBT_Downloader_Initialize(t.c_str(), d.c_str(), resume != nullptr ? resume->c_str() : nullptr, 1,
                                      paused ? 1 : 0, 0, 0, nullptr, 1, 1);
}

// The sockets this process holds: descriptor -> socket inode.
std::map<int, std::string> OwnSockets()
{
    // Each entry of /proc/self/fd is a link; socket descriptors link to "socket:[inode]".
    std::map<int, std::string> sockets;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(fds)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            // readlink does not end the text with a zero, so the buffer is zeroed first and one
            // byte is kept free. The substring drops "socket:[" and the closing "]":
            // "socket:[4711]" gives "4711".
            if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 && std::strncmp(target, "socket:[", 8) == 0)
                sockets[std::atoi(e->d_name)] = std::string(target + 8, std::strlen(target) - 9);
        }
        ::closedir(fds);
    }
    return sockets;
}

// One socket of a /proc/net table (tcp, tcp6, udp, udp6) of this network namespace.
struct SocketRow {
    int localPort = 0, remotePort = 0;
    std::string state; // TCP: 0A listens, 01 is connected
    std::string inode;
};

// Parses the text table: the header line is skipped, and each row's address fields end in ":"
// followed by the port in hex.
std::vector<SocketRow> SocketTable(const std::string& table)
{
    std::vector<SocketRow> rows;
    std::ifstream in("/proc/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, queues, timer, retr, uid, timeout;
        SocketRow row;
        // Fields are read in the table's column order; only the ports, the state and the inode are
        // kept.
        fields >> sl >> local >> remote >> row.state >> queues >> timer >> retr >> uid >> timeout >> row.inode;
        // The port after the colon is hex: "0100007F:2329" gives 9001.
        row.localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        row.remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        rows.push_back(row);
    }
    return rows;
}

// TCP ports on which this process listens (its own sockets, found through /proc).
std::set<int> OwnListeningPorts()
{
    // /proc/net lists every socket of the namespace, so rows are kept only when their inode
    // belongs to one of this process's descriptors.
    std::set<std::string> inodes;
    for (const auto& [fd, inode] : OwnSockets()) inodes.insert(inode);
    std::set<int> ports;
    for (const char* table : {"tcp", "tcp6"})
        for (const SocketRow& row : SocketTable(table))
            if (row.state == "0A" && inodes.count(row.inode)) ports.insert(row.localPort);
    return ports;
}

// Holds a listening IPv4 and IPv6 wildcard socket on `port`.
struct PortBlocker {
    // The descriptors start at -1, and the destructor closes both of them whatever happened during
    // binding.
    int v4 = -1, v6 = -1;
    explicit PortBlocker(int port)
    {
        // The zero-initialized address binds the wildcard address, so the port is taken on every
        // local IPv4 address.
        v4 = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(v4, 1) != 0)
            ADD_FAILURE() << "port " << port;
        v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = htons(static_cast<std::uint16_t>(port));
        // A failed IPv6 bind is not reported, so only the IPv4 half is required.
        if (::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof(b)) == 0) ::listen(v6, 1);
    }
    ~PortBlocker()
    {
        ::close(v4);
        ::close(v6);
    }
};

// A raw peer: connects from `from` (a loopback address) and sends a BitTorrent handshake.
int HandshakePeer(const char* from, int port, const std::string& infoHashHex, const std::string& peerId)
{
    // Turns the 40 hex characters of the info hash into its 20 raw bytes, two characters per byte.
    std::string hash;
    for (std::size_t i = 0; i < infoHashHex.size(); i += 2)
        hash += static_cast<char>(std::stoi(infoHashHex.substr(i, 2), nullptr, 16));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // Binding to a chosen loopback address first makes each raw peer appear from a distinct IP in
    // the engine's peer list.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        return -1;
    }
    // 1 length byte (19) + 19 protocol bytes + 8 zero reserved bytes + 20 hash bytes + 20 peer-id
    // bytes = 68 bytes.
    const std::string handshake = std::string("\x13"
                                              "BitTorrent protocol") +
                                  std::string(8, '\0') + hash + peerId;
    // A short write counts as failure; the socket is closed and -1 is returned, as for a failed
    // connect.
    if (::write(fd, handshake.data(), handshake.size()) != static_cast<ssize_t>(handshake.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Builds startup parameters for a port range; all other fields stay zero.
KNBT_STARTUP_PARAM Ports(int first, int last, std::uint32_t flags = 0)
{
    KNBT_STARTUP_PARAM p{};
    p.flags = flags;
    p.firstPort = static_cast<std::uint16_t>(first);
    p.lastPort = static_cast<std::uint16_t>(last);
    return p;
}

} // anonymous namespace

TEST(EngineApi, UnknownHandlesGiveFailureValues)
{
    int local = 0;
    // Checked with two handles the engine never issued: a null one and the address of a local int.
    for (KNBT_DOWNLOADER handle : {KNBT_DOWNLOADER{nullptr}, reinterpret_cast<KNBT_DOWNLOADER>(&local)}) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(handle));
        EXPECT_EQ(KNBT_Downloader_GetState(handle), KNBT_STATE_ERROR);
        EXPECT_EQ(KNBT_Downloader_GetTotalFileSize(handle), 0u);
        EXPECT_EQ(KNBT_Downloader_GetDownloadedBytes(handle), 0u);
        EXPECT_EQ(KNBT_Downloader_GetProgress(handle), 0.0f);
        EXPECT_EQ(KNBT_Downloader_GetDownloadSpeed(handle), 0);
        KNBT_DOWNLOADER_INFO info;
        std::memset(&info, 0xAB, sizeof(info));
        EXPECT_EQ(KNBT_GetDownloaderInfo(handle, &info), KNBT_E_FAIL);
        // A failed query must leave the caller's record unwritten; the 0xAB fill shows this.
        EXPECT_EQ(static_cast<unsigned char>(info.infoHash[0]), 0xABu) << "record must stay untouched";
        auto* sentinel = reinterpret_cast<KNBT_PEER_INFO_LIST*>(&local);
        KNBT_PEER_INFO_LIST* list = sentinel;
        EXPECT_EQ(KNBT_GetDownloaderPeerInfoList(handle, &list), KNBT_E_FAIL);
        // The out-pointer starts at a non-null sentinel, so a call that writes null would be
        // noticed.
        EXPECT_EQ(list, sentinel) << "out-pointer of an unknown handle stays untouched";
        KNBT_WCHAR buffer[8];
        std::uint32_t size = 8;
        // For this query an unknown handle gives KNBT_ERROR_INVALID_STATE rather than KNBT_E_FAIL,
        // and releasing it returns 0.
        EXPECT_EQ(KNBT_Downloader_GetFilePathName(handle, 0, buffer, &size, 0), KNBT_ERROR_INVALID_STATE);
        EXPECT_EQ(KNBT_Downloader_Release(handle, 1), 0u);
    }
    // Freeing a null list must be accepted.
    KNBT_FreeDownloaderPeerInfoList(nullptr);
}

TEST(EngineApi, InitializeRefusesMissingOrInvalidTorrents)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    WriteFile(dir + "/garbage.torrent", "this is not bencoding");
    WriteFile(dir + "/empty.torrent", "");
    const std::u16string save = W(dir + "/save"), missing = W(dir + "/missing.torrent");
    const std::u16string garbage = W(dir + "/garbage.torrent"), empty = W(dir + "/empty.torrent");
    // A null torrent path, and a null save folder, are each refused.
    EXPECT_EQ(KNBT_Downloader_Initialize(nullptr, save.c_str(), nullptr, 1, 0, 0, 0, nullptr, 1, 1), nullptr);
    EXPECT_EQ(KNBT_Downloader_Initialize(garbage.c_str(), nullptr, nullptr, 1, 0, 0, 0, nullptr, 1, 1), nullptr);
    for (const std::u16string* t : {&missing, &garbage, &empty})
        EXPECT_EQ(KNBT_Downloader_Initialize(t->c_str(), save.c_str(), nullptr, 1, 0, 0, 0, nullptr, 1, 1), nullptr);
    // The save folder is created only after the torrent has been accepted.
    EXPECT_FALSE(FileExists(dir + "/save")) << "a refused torrent creates no save folder";
}

TEST(EngineApi, FilePathNameSizeProtocolAndSeparators)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const auto t =
        MakeTorrent(dir + "/pack.torrent", "pack", {{"a/b.bin", Bytes(3000, 1)}, {"c.txt", "hello"}}, 16384, {}, "");
    // A save folder with trailing slashes and one with a trailing backslash name the same folder.
    KNBT_DOWNLOADER h = Add(t.torrentPath, dir + "/save//", nullptr, true);
    // The add uses a save folder with trailing slashes, which the full-path query below must not
    // show.
    ASSERT_NE(h, nullptr);

    const std::u16string relative = u"pack/a/b.bin";
    std::uint32_t size = 0;
    KNBT_WCHAR buffer[512];
    // The relative path "pack/a/b.bin" has 12 characters, so a size of 0 is refused and the size
    // is set to the 13 units needed, counting the terminating zero.
    EXPECT_EQ(KNBT_Downloader_GetFilePathName(h, 0, buffer, &size, 0), KNBT_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, relative.size() + 1);
    // A buffer of exactly the text length has no room for the terminator, so it is still refused
    // and the size is set to 13 again.
    size = static_cast<std::uint32_t>(relative.size()); // one short
    EXPECT_EQ(KNBT_Downloader_GetFilePathName(h, 0, buffer, &size, 0), KNBT_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, relative.size() + 1);
    // size still holds 13 from the refusal above, so this call succeeds and writes the path.
    EXPECT_EQ(KNBT_Downloader_GetFilePathName(h, 0, buffer, &size, 0), KNBT_OK);
    EXPECT_EQ(size, relative.size() + 1);
    EXPECT_EQ(std::u16string(buffer), relative);

    const std::u16string full = W(dir) + u"/save/pack/c.txt";
    size = sizeof(buffer) / sizeof(buffer[0]);
    // A last argument of 1 asks for the full path: the save folder with its trailing slashes
    // trimmed, then the relative path.
    EXPECT_EQ(KNBT_Downloader_GetFilePathName(h, 1, buffer, &size, 1), KNBT_OK);
    EXPECT_EQ(std::u16string(buffer), full);
    EXPECT_EQ(size, full.size() + 1);

    // The torrent has two files, so index 2 and index -1 are both out of range. A null buffer or a
    // null size pointer are refused as invalid arguments as well.
    EXPECT_EQ(KNBT_Downloader_GetFilePathName(h, 2, buffer, &size, 0), KNBT_E_INVALIDARG);
    EXPECT_EQ(KNBT_Downloader_GetFilePathName(h, -1, buffer, &size, 0), KNBT_E_INVALIDARG);
    EXPECT_EQ(KNBT_Downloader_GetFilePathName(h, 0, nullptr, &size, 0), KNBT_E_INVALIDARG);
    EXPECT_EQ(KNBT_Downloader_GetFilePathName(h, 0, buffer, nullptr, 0), KNBT_E_INVALIDARG);

    // The trailing backslash of this one is trimmed as the slashes were.
    KNBT_Downloader_Release(h, 0);
    h = Add(t.torrentPath, dir + "/save\\", nullptr, true);
    // After the first handle is released, the same torrent can be added again here.
    ASSERT_NE(h, nullptr);
    size = sizeof(buffer) / sizeof(buffer[0]);
    EXPECT_EQ(KNBT_Downloader_GetFilePathName(h, 1, buffer, &size, 1), KNBT_OK);
    EXPECT_EQ(std::u16string(buffer), full);
    KNBT_Downloader_Release(h, 0);
}

TEST(EngineApi, DuplicateTorrentIsRefusedAndReleaseIsIdempotent)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const auto t = MakeTorrent(dir + "/one.torrent", "one.bin", {{"one.bin", Bytes(1000, 2)}}, 16384, {}, "");
    KNBT_DOWNLOADER h = Add(t.torrentPath, dir + "/save", nullptr, true);
    ASSERT_NE(h, nullptr);
    // The second add of the same torrent is refused even though it names a different save folder.
    EXPECT_EQ(Add(t.torrentPath, dir + "/other", nullptr, true), nullptr);
    EXPECT_EQ(KNBT_Downloader_Release(h, 0), 0u);
    EXPECT_EQ(KNBT_Downloader_GetState(h), KNBT_STATE_ERROR) << "a released handle is unknown";
    EXPECT_EQ(KNBT_Downloader_GetTotalFileSize(h), 0u);
    // Releasing a handle a second time gives 0 again, the same as the first release.
    EXPECT_EQ(KNBT_Downloader_Release(h, 0), 0u);
    // Once released, the torrent can be added again.
    KNBT_DOWNLOADER again = Add(t.torrentPath, dir + "/save", nullptr, true);
    EXPECT_NE(again, nullptr);
    KNBT_Downloader_Release(again, 0);
}

TEST(EngineApi, StatusRecordOfAOnePieceTorrent)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const auto t = MakeTorrent(dir + "/one.torrent", "one.bin", {{"one.bin", Bytes(1000, 3)}}, 16384, {}, "");
    KNBT_DOWNLOADER h = Add(t.torrentPath, dir + "/save", nullptr, true);
    ASSERT_NE(h, nullptr);
    KNBT_DOWNLOADER_INFO info;
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(KNBT_GetDownloaderInfo(h, &info), KNBT_OK);
    EXPECT_EQ(info.pieceCount, 1);
    // Both the piece size and the total size are 1000, because the whole file fits in its only
    // piece.
    EXPECT_EQ(info.pieceSize, 1000);
    EXPECT_EQ(info.totalSize, 1000u);
    EXPECT_EQ(info.reserved, -1);
    EXPECT_EQ(info.downloadedBytes, 0u);
    EXPECT_EQ(info.numPeers, 0);
    EXPECT_EQ(std::string(info.infoHash), t.infoHashHex);
    // The hash fills the first 40 characters and every byte after them is zero.
    for (std::size_t i = 40; i < sizeof(info.infoHash); ++i) ASSERT_EQ(info.infoHash[i], 0) << i;
    EXPECT_EQ(KNBT_GetDownloaderInfo(h, nullptr), KNBT_E_FAIL);
    EXPECT_EQ(KNBT_Downloader_GetTotalFileSize(h), 1000u);

    // The out-pointer starts non-null so the next check proves that an empty peer list is written
    // back as null.
    KNBT_PEER_INFO_LIST* list = reinterpret_cast<KNBT_PEER_INFO_LIST*>(&info);
    EXPECT_EQ(KNBT_GetDownloaderPeerInfoList(h, &list), KNBT_OK);
    EXPECT_EQ(list, nullptr);
    // A null out-pointer is refused even for a valid handle.
    EXPECT_EQ(KNBT_GetDownloaderPeerInfoList(h, nullptr), KNBT_E_FAIL);
    KNBT_Downloader_Release(h, 0);
}

TEST(EngineApi, FinishedDownloadSavesResumeOnceUnderTheDefaultName)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const auto t = MakeTorrent(dir + "/done.torrent", "done", {{"x.bin", Bytes(40000, 4)}, {"y.bin", Bytes(5000, 5)}},
                               16384, {}, dir + "/save");
    // An empty resume path asks for the default name, as distinct from a null pointer, which Add
    // passes when no resume path is given.
    const std::u16string useDefault;
    KNBT_DOWNLOADER h = Add(t.torrentPath, dir + "/save", &useDefault, false);
    ASSERT_NE(h, nullptr);
    // No peer or tracker is configured, so reaching seeding here relies on the check finding all
    // the data already in the save folder.
    ASSERT_TRUE(WaitUntil([&] { return KNBT_Downloader_GetState(h) == KNBT_STATE_SEEDING; }, std::chrono::seconds(20)));
    EXPECT_FLOAT_EQ(KNBT_Downloader_GetProgress(h), 100.0f);
    // The downloaded total is the sum of both files: 40000 + 5000 = 45000.
    EXPECT_EQ(KNBT_Downloader_GetDownloadedBytes(h), 45000u);

    // The finish writes <save>/<name>.knbt; a later release does not write it again.
    const std::string resume = dir + "/save/done.knbt";
    ASSERT_TRUE(WaitUntil([&] { return FileExists(resume); }, std::chrono::seconds(10)));
    ::usleep(300000);
    ::unlink(resume.c_str());
    EXPECT_EQ(KNBT_Downloader_Release(h, 0), 0u);
    ::usleep(1500000);
    EXPECT_FALSE(FileExists(resume));
    // Releasing with 0 leaves the downloaded data in place.
    EXPECT_TRUE(FileExists(dir + "/save/done/x.bin"));
}

TEST(EngineApi, ReleaseWithFilesDeletesResumeFileAndData)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const auto t =
        MakeTorrent(dir + "/gone.torrent", "gone.bin", {{"gone.bin", Bytes(20000, 6)}}, 16384, {}, dir + "/save");
    const std::string resume = dir + "/work/gone.resume";
    // The resume file given here holds bencoded junk. The add still succeeds, and the file is used
    // only as the path that release must delete.
    WriteFile(resume, "d4:junki1ee");
    const std::u16string r = W(resume);
    KNBT_DOWNLOADER h = Add(t.torrentPath, dir + "/save", &r, false);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return KNBT_Downloader_GetState(h) == KNBT_STATE_SEEDING; }, std::chrono::seconds(20)));
    // at once: the finish's own resume save may still be under way
    EXPECT_EQ(KNBT_Downloader_Release(h, 1), 0u);
    EXPECT_FALSE(FileExists(resume));
    // The data file is removed later, so its absence is polled for.
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(dir + "/save/gone.bin"); }, std::chrono::seconds(10)));
}

TEST(EngineApi, StartupPortRules)
{
    struct Case {
        int first, last;
        bool exact;
    };
    // 9005..9015 is expected to be used as given. 40000..40010, the reversed 3000..2000 and
    // 5000..0 must instead fall back to a port between 1025 and 32676.
    for (const Case& c :
         {Case{9005, 9015, true}, Case{40000, 40010, false}, Case{3000, 2000, false}, Case{5000, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        // KNBT_Startup is called again for each case in the same process, and each call must
        // return 1.
        ASSERT_EQ(KNBT_Startup(Ports(c.first, c.last)), 1);
        const std::set<int> ports = OwnListeningPorts();
        ASSERT_FALSE(ports.empty());
        if (c.exact) {
            // For a range that is used as given, the first port of the range is the one expected.
            EXPECT_TRUE(ports.count(c.first));
        } else {
            for (int p : ports) {
                EXPECT_GE(p, 1025);
                EXPECT_LE(p, 32666 + 10);
            }
        }
    }
}

TEST(EngineApi, HoleServerGetsKeepAlivesFromTheSessionsUdpPort)
{
    ASSERT_EQ(KNBT_Startup(Ports(9605, 9607)), 1);
    // Binds a UDP socket to an ephemeral loopback port, then reads back the port it got, so the
    // engine can be pointed at it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    EXPECT_EQ(KNBT_AddHoleServer("127.0.0.1", ntohs(a.sin_port)), 1);
    pollfd p{fd, POLLIN, 0};
    // The wait is passed through Scaled so that slower environments get a longer timeout.
    const auto keepAliveWait = std::chrono::duration_cast<std::chrono::milliseconds>(Scaled(std::chrono::seconds(3)));
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(keepAliveWait.count())), 1) << "no keep-alive";
    unsigned char buf[64];
    sockaddr_in from{};
    len = sizeof(from);
    // A keep-alive is one zero byte.
    EXPECT_EQ(::recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    EXPECT_EQ(buf[0], 0);
    // The datagram's source port must be one of the engine's TCP listening ports, which shows it
    // was sent from the UDP socket bound to the session's port.
    EXPECT_TRUE(OwnListeningPorts().count(ntohs(from.sin_port)));
    ::close(fd);
}

TEST(EngineApi, EverySocketOfTheEngineIsClosedOnExec)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    // A peer that the tracker names, so that the engine connects out; it is never answered.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.3.1", &at.sin_addr);
    socklen_t len = sizeof(at);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    const int peerPort = ntohs(at.sin_port);
    const LocalHttpServer tracker;
    tracker.SetRules(R"({"/announce": {"default": {"body": "d8:intervali1800e5:peersld2:ip9:127.0.3.14:porti)" +
                     std::to_string(peerPort) + R"(eeee"}}})");
    const auto t = MakeTorrent(dir + "/fd.torrent", "fd.bin", {{"fd.bin", Bytes(50000, 11)}}, 16384,
                               {tracker.Url("/announce")}, "");

    ASSERT_EQ(KNBT_Startup(Ports(9705, 9715)), 1);
    // The port it took: another test may hold the first of the range.
    std::set<int> listening = OwnListeningPorts();
    listening.erase(peerPort);
    ASSERT_EQ(listening.size(), 1u);
    const int enginePort = *listening.begin();
    // Standard mode, as the raw peer speaks the standard handshake.
    const std::u16string tp = W(t.torrentPath), save = W(dir + "/save");
    KNBT_DOWNLOADER h = KNBT_Downloader_Initialize(tp.c_str(), save.c_str(), nullptr, 1, 0, 0, 0, nullptr, 0, 0);
    ASSERT_NE(h, nullptr);
    // The raw peer connects in, giving the engine an accepted peer connection too.
    const int incoming = HandshakePeer("127.0.2.1", enginePort, t.infoHashHex, "-UT3550-abcdefghijkl");
    ASSERT_GE(incoming, 0);
    // Lists the process's sockets minus the two the test opened, leaving those the engine holds.
    const auto engineSockets = [&] {
        std::map<int, std::string> sockets = OwnSockets();
        sockets.erase(listener);
        sockets.erase(incoming);
        return sockets;
    };

    // Each kind of socket the engine holds by now, found by its ports.
    struct Kind {
        const char* name;
        std::vector<std::string> tables;
        std::function<bool(const SocketRow&)> is;
    };
    // Each kind is found by table and port: the listen and UDP sockets on the engine's port, local
    // discovery on port 6771, and accepted and outgoing connections by state 01 together with the
    // engine's local port or the peer's remote port.
    const Kind kinds[] = {
        {"listen", {"tcp", "tcp6"}, [&](const SocketRow& r) { return r.state == "0A" && r.localPort == enginePort; }},
        {"UDP", {"udp", "udp6"}, [&](const SocketRow& r) { return r.localPort == enginePort; }},
        {"local discovery", {"udp", "udp6"}, [](const SocketRow& r) { return r.localPort == 6771; }},
        {"accepted peer", {"tcp"}, [&](const SocketRow& r) { return r.state == "01" && r.localPort == enginePort; }},
        {"outgoing peer", {"tcp"}, [&](const SocketRow& r) { return r.state == "01" && r.remotePort == peerPort; }},
    };
    // A kind counts as held only when a matching row's inode belongs to one of the engine's
    // descriptors.
    const auto held = [&](const Kind& kind) {
        std::set<std::string> inodes;
        for (const auto& [fd, inode] : engineSockets()) inodes.insert(inode);
        for (const std::string& table : kind.tables)
            for (const SocketRow& row : SocketTable(table))
                if (kind.is(row) && inodes.count(row.inode)) return true;
        return false;
    };
    // Waiting until every kind of socket exists keeps the close-on-exec check below from passing
    // just because the engine had opened nothing yet.
    for (const Kind& kind : kinds)
        EXPECT_TRUE(WaitUntil([&] { return held(kind); }, std::chrono::seconds(10))) << kind.name;

    for (const auto& [fd, inode] : engineSockets()) {
        const int flags = ::fcntl(fd, F_GETFD);
        // Every socket descriptor the engine holds must carry FD_CLOEXEC.
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << "descriptor " << fd << ", socket " << inode;
    }
    ::close(incoming);
    ::close(listener);
    KNBT_Downloader_Release(h, 0);
}

TEST(EngineApi, StartupMovesPastTakenPortsAndFailsWhenAllAreTaken)
{
    {
        // With 9105 held in both families, the engine must move on to 9106.
        PortBlocker taken(9105);
        ASSERT_EQ(KNBT_Startup(Ports(9105, 9107)), 1);
        EXPECT_TRUE(OwnListeningPorts().count(9106));
    }
    // When every port of the range is blocked, Startup returns 0.
    PortBlocker a(9205), b(9206), c(9207);
    EXPECT_EQ(KNBT_Startup(Ports(9205, 9207, 0x00010101)), 0);
}

TEST(EngineApi, PeerLogSeparatorOnFirstStateQuery)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const auto t = MakeTorrent(dir + "/log.torrent", "log.bin", {{"log.bin", Bytes(1000, 7)}}, 16384, {}, "");
    // The peer log is written under the directory the test environment gives for it.
    const std::string log = Paths().peerLogDir + "/knbtpeerlog.txt";
    // A query with a null handle must not create the log file.
    EXPECT_EQ(KNBT_Downloader_GetState(nullptr), KNBT_STATE_ERROR);
    EXPECT_FALSE(FileExists(log)) << "an unknown handle writes no peer log";
    KNBT_DOWNLOADER h = Add(t.torrentPath, dir + "/save", nullptr, true);
    ASSERT_NE(h, nullptr);
    KNBT_Downloader_GetState(h);
    // The state is queried twice, and the file must hold the separator line only once, wrapped in
    // CRLF pairs.
    KNBT_Downloader_GetState(h);
    EXPECT_EQ(ReadFile(log), "\r\n===========================\xbb\xaa\xc0\xf6\xb5\xc4\xb7\xd6\xb8\xee\xcf\xdf"
                             "==================================\r\n");
    KNBT_Downloader_Release(h, 0);
}

TEST(EngineApi, FirstDownloadingSnapshotIsTakenOnce)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    // Half of the data is there: the check finds it, and with no peer the torrent stays
    // downloading.
    const std::string data = Bytes(4 * 16384, 8);
    const auto t = MakeTorrent(dir + "/half.torrent", "half.bin", {{"half.bin", data}}, 16384, {}, "");
    // The last two pieces on disk are zeros, so the check passes exactly two pieces, 32768 bytes.
    WriteFile(dir + "/save/half.bin", data.substr(0, 2 * 16384) + std::string(2 * 16384, '\0'));
    KNBT_FIRST_DOWNLOADING_SNAPSHOT snapshot{};
    KNBT_DOWNLOADER h = Add(t.torrentPath, dir + "/save", nullptr, false);
    ASSERT_NE(h, nullptr);
    // Before the torrent reaches downloading, no snapshot is valid yet.
    KNBT_GetFirstDownloadingSnapshot(&snapshot);
    EXPECT_EQ(snapshot.valid, 0);
    ASSERT_TRUE(
        WaitUntil([&] { return KNBT_Downloader_GetState(h) == KNBT_STATE_DOWNLOADING; }, std::chrono::seconds(20)));
    KNBT_GetFirstDownloadingSnapshot(&snapshot);
    EXPECT_EQ(snapshot.valid, 1);
    // The snapshot records the bytes the check found, two pieces of 16384.
    EXPECT_EQ(snapshot.downloadedBytes, 2u * 16384u);
    KNBT_Downloader_Release(h, 0);
}

TEST(EngineApi, PeerListOfConnectedPeers)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const auto t =
        MakeTorrent(dir + "/peers.torrent", "peers.bin", {{"peers.bin", Bytes(50000, 9)}}, 16384, {}, dir + "/save");
    ASSERT_EQ(KNBT_Startup(Ports(9505, 9515)), 1);
    // Standard mode: the raw peers use the standard identifier, which a custom-mode torrent
    // refuses from incoming peers.
    const std::u16string tp = W(t.torrentPath), save = W(dir + "/save");
    KNBT_DOWNLOADER h = KNBT_Downloader_Initialize(tp.c_str(), save.c_str(), nullptr, 1, 0, 0, 0, nullptr, 0, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return KNBT_Downloader_GetState(h) == KNBT_STATE_SEEDING; }, std::chrono::seconds(20)));
    // Both raw peers connect to 9505, the first port of the range, and come from different
    // loopback addresses so that both appear in the list.
    const int a = HandshakePeer("127.0.2.1", 9505, t.infoHashHex, "-UT3550-abcdefghijkl");
    const int b = HandshakePeer("127.0.2.2", 9505, t.infoHashHex, "-qB4250-abcdefghijkl");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    KNBT_PEER_INFO_LIST* list = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Each poll frees the list from the previous poll; on the first pass it is null, which
            // the free accepts.
            KNBT_FreeDownloaderPeerInfoList(list);
            list = nullptr;
            // The wait ends only when both peers are listed; the loop then keeps that list for the
            // checks below.
            return KNBT_GetDownloaderPeerInfoList(h, &list) == KNBT_OK && list != nullptr && list->count == 2;
        },
        std::chrono::seconds(10)));
    std::set<std::string> ips;
    for (int i = 0; i < list->count; ++i) {
        const KNBT_PEER_INFO& p = list->entries[i];
        ips.insert(p.ip);
        EXPECT_EQ(p.type, KNBT_PEER_TCP);
        EXPECT_GT(std::strlen(p.client), 0u);
        // The client name must be non-empty and must end inside its fixed buffer.
        EXPECT_LT(std::strlen(p.client), sizeof(p.client));
    }
    EXPECT_EQ(ips, (std::set<std::string>{"127.0.2.1", "127.0.2.2"}));
    KNBT_FreeDownloaderPeerInfoList(list);

    KNBT_DOWNLOADER_INFO info;
    ASSERT_EQ(KNBT_GetDownloaderInfo(h, &info), KNBT_OK);
    // The record's peer count must match the two listed peers.
    EXPECT_EQ(info.numPeers, 2);
    ::close(a);
    ::close(b);
    KNBT_Downloader_Release(h, 0);
}

TEST(EngineApi, RootFolderRenameAndPausedState)
{
    const TempDir tempDir;
    const std::string dir = tempDir.path();
    const auto t =
        MakeTorrent(dir + "/pack.torrent", "pack", {{"a/b.bin", Bytes(3000, 10)}, {"c.txt", "hello"}}, 16384, {}, "");
    const std::u16string tp = W(t.torrentPath), save = W(dir + "/save"), root = u"Game";
    // Here the seventh argument names a root folder, "Game", which takes the place of the
    // torrent's own top folder "pack" in the file paths.
    KNBT_DOWNLOADER h = KNBT_Downloader_Initialize(tp.c_str(), save.c_str(), nullptr, 1, 1, 0, 0, root.c_str(), 1, 1);
    ASSERT_NE(h, nullptr);
    KNBT_WCHAR buffer[256];
    std::uint32_t size = 256;
    ASSERT_EQ(KNBT_Downloader_GetFilePathName(h, 0, buffer, &size, 0), KNBT_OK);
    EXPECT_EQ(std::u16string(buffer), u"Game/a/b.bin");
    // Added paused with nothing on disk: a paused download reports 4, in the record too.
    EXPECT_TRUE(WaitUntil([&] { return KNBT_Downloader_GetState(h) == KNBT_STATE_PAUSED; }, std::chrono::seconds(10)));
    KNBT_DOWNLOADER_INFO info;
    ASSERT_EQ(KNBT_GetDownloaderInfo(h, &info), KNBT_OK);
    EXPECT_EQ(info.state, KNBT_STATE_PAUSED);
    KNBT_Downloader_Release(h, 0);
}
