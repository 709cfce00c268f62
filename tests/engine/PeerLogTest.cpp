/*
 * Tests the peer log: one peer becomes one text line per connection kind, library peer data is
 * copied into fixed-size entries with truncation, and PeerLog, given a fake clock and peer-list
 * source, writes a separator when it is created and appends a peer dump only once more than 60
 * seconds have passed.
 */
#include "engine/PeerInfoList.h"
#include "engine/PeerLog.h"

#include "support/TestTorrents.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace lt = libtorrent;

namespace {

KNBT_PEER_INFO Entry(int type, std::uint64_t down, const char* client)
{
    // Zeroed first so that the padding and the unset fields compare the same in every line built
    // from it.
    KNBT_PEER_INFO p;
    std::memset(&p, 0, sizeof(p));
    p.type = type;
    p.downloadedBytes = down;
    p.downloadRate = 10;
    p.uploadedBytes = 7;
    p.uploadRate = 3;
    std::strcpy(p.ip, "127.0.0.1");
    std::strncpy(p.client, client, sizeof(p.client) - 1);
    return p;
}

} // anonymous namespace

TEST(PeerLog, LinesByKind)
{
    // 3000000000 bytes prints as -1294967296, which is 3000000000 - 2^32, so the count is
    // formatted as a signed 32-bit value.
    EXPECT_EQ(
        knbt::FormatPeerLine(Entry(KNBT_PEER_TCP, 3000000000ull, "KNBT 3.6.0.0")),
        "ip: 127.0.0.1, client: KNBT 3.6.0.0, type: \xb1\xea\xd7\xbc\xd0\xad\xd2\xe9, downloadBytes: -1294967296, "
        "downloadSpeed: 10/s, uploadBytes: 7, uploadSpeed: 3/s\r\n");
    EXPECT_EQ(knbt::FormatPeerLine(Entry(KNBT_PEER_WEBSEED, 1, "web")),
              "ip: 127.0.0.1, client: web, type: P2SP, downloadBytes: 1, downloadSpeed: 10/s, uploadBytes: 7, "
              "uploadSpeed: 3/s\r\n");
    // The client text appears verbatim, so printf directives inside it are not interpreted.
    const std::string utp = knbt::FormatPeerLine(Entry(KNBT_PEER_UTP, 1, "%s%n%d"));
    EXPECT_NE(utp.find("client: %s%n%d, type: UDP\xd6\xb1\xc1\xac\xbb\xf2\xb4\xa9\xcd\xb8,"), std::string::npos) << utp;
}

TEST(PeerLog, LongClientNamesAndAddressesAreCut)
{
    lt::peer_info raw;
    raw.client = std::string(200, 'c');
    raw.ip = lt::tcp::endpoint(lt::make_address("1111:2222:3333:4444:5555:6666:7777:8888"), 6881);
    raw.total_download = 5;
    raw.connection_type = lt::peer_info::http_seed;
    KNBT_PEER_INFO entry;
    // Filled with 0x55 so that any field left unset, or a missing terminator, shows up in the
    // checks.
    std::memset(&entry, 0x55, sizeof(entry));
    knbt::FillPeerEntry(knbt::PeerInfo(raw), entry);
    // The 200-character client name comes back as its first 127 characters.
    EXPECT_EQ(std::string(entry.client), std::string(127, 'c'));
    // The full 39-character IPv6 text fits and is kept whole.
    EXPECT_EQ(std::string(entry.ip), "1111:2222:3333:4444:5555:6666:7777:8888");
    EXPECT_EQ(entry.type, KNBT_PEER_WEBSEED);
    EXPECT_EQ(entry.downloadedBytes, 5u);

    // For a standard connection, the utp_socket flag alone decides between uTP and TCP.
    raw.connection_type = lt::peer_info::standard_bittorrent;
    raw.flags = lt::peer_info::utp_socket;
    EXPECT_EQ(knbt::PeerInfo(raw).Type(), KNBT_PEER_UTP);
    raw.flags = {};
    EXPECT_EQ(knbt::PeerInfo(raw).Type(), KNBT_PEER_TCP);
}

TEST(PeerLog, DumpsOnlyAfterMoreThanSixtySeconds)
{
    const knbt::test::TempDir tempDir;
    const std::string dir = tempDir.path() + "/a/mvbt";
    std::time_t now = 1000;
    int asked = 0;
    bool havePeers = true;
    knbt::PeerLog log(
        dir, [&] { return now; },
        [&](KNBT_DOWNLOADER) -> KNBT_PEER_INFO_LIST* {
            ++asked;
            if (!havePeers) return nullptr;
            // Sized as the list header plus one more entry, and filled with the two entries below.
            auto* list =
                static_cast<KNBT_PEER_INFO_LIST*>(std::malloc(sizeof(KNBT_PEER_INFO_LIST) + sizeof(KNBT_PEER_INFO)));
            list->count = 2;
            list->entries[0] = Entry(KNBT_PEER_TCP, 1, "one");
            list->entries[1] = Entry(KNBT_PEER_UTP, 2, "two");
            return list;
        });
    const std::string separator = "\r\n===========================\xbb\xaa\xc0\xf6\xb5\xc4\xb7\xd6\xb8\xee\xcf\xdf"
                                  "==================================\r\n";
    // None of these times is more than 60 seconds after the start at 1000, so the list is never
    // asked for and the file holds only the separator.
    for (std::time_t t : {1000, 1030, 1060}) {
        now = t;
        log.Step(nullptr);
    }
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(knbt::test::ReadFile(log.FilePath()), separator);
    now = 1061;
    log.Step(nullptr);
    EXPECT_EQ(asked, 1);
    // A dump is each peer's line followed by one empty line.
    const std::string dump = knbt::FormatPeerLine(Entry(KNBT_PEER_TCP, 1, "one")) +
                             knbt::FormatPeerLine(Entry(KNBT_PEER_UTP, 2, "two")) + "\r\n";
    EXPECT_EQ(knbt::test::ReadFile(log.FilePath()), separator + dump);

    // No peers: nothing written, but the clock starts again.
    havePeers = false;
    // 1122 is 61 seconds after the dump at 1061, so the list is asked for but is empty; the timer
    // still restarts at 1122, so 1182 (60 seconds later) does not ask and 1183 does.
    now = 1122;
    log.Step(nullptr);
    EXPECT_EQ(asked, 2);
    havePeers = true;
    now = 1182;
    log.Step(nullptr);
    EXPECT_EQ(asked, 2);
    now = 1183;
    log.Step(nullptr);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(knbt::test::ReadFile(log.FilePath()), separator + dump + dump);
}
