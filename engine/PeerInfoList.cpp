/*
 * Turns a torrent's live peers into the flat, malloc'd block of the C interface.
 * PeerInfoList::Fill copies the library's peers as PeerInfo objects, PeerInfo::Type maps each
 * connection to a KNBT_PEER_* kind, and MakePeerInfoList sizes one block for the copy and has
 * FillPeerEntry write each entry.
 */
#include "engine/PeerInfoList.h"

#include <cstdlib>
#include <cstring>

namespace knbt {

namespace lt = libtorrent;

int PeerInfo::Type() const
{
    // Web and HTTP seeds are checked before the uTP flag, so a seed connection is never reported
    // as uTP.
    if (info_.connection_type == lt::peer_info::web_seed || info_.connection_type == lt::peer_info::http_seed)
        return KNBT_PEER_WEBSEED;
    if (info_.flags & lt::peer_info::utp_socket) return KNBT_PEER_UTP;
    return KNBT_PEER_TCP;
}

void PeerInfoList::Fill(const lt::torrent_handle& torrent)
{
    std::vector<lt::peer_info> peers;
    torrent.get_peer_info(peers);
    // Built aside and moved in, so peers_ changes only once the whole copy exists.
    std::vector<PeerInfo> copy;
    copy.reserve(peers.size());
    for (const lt::peer_info& p : peers) copy.emplace_back(p);
    peers_ = std::move(copy);
}

void FillPeerEntry(const PeerInfo& peer, KNBT_PEER_INFO& entry)
{
    const lt::peer_info& p = peer.Info();
    // The zeroing keeps both texts terminated after strncpy cuts them: an address cut at 62
    // characters leaves bytes 62 and 63 zero.
    std::memset(entry.ip, 0, sizeof(entry.ip));
    std::memset(entry.client, 0, sizeof(entry.client));
    std::strncpy(entry.client, p.client.c_str(), sizeof(entry.client) - 1);
    const std::string address = p.ip.address().to_string();
    std::strncpy(entry.ip, address.c_str(), sizeof(entry.ip) - 2);
    entry.type = peer.Type();
    entry.downloadedBytes = static_cast<std::uint64_t>(p.total_download);
    entry.downloadRate = p.payload_down_speed;
    entry.uploadedBytes = static_cast<std::uint64_t>(p.total_upload);
    entry.uploadRate = p.payload_up_speed;
}

KNBT_PEER_INFO_LIST* MakePeerInfoList(const PeerInfoList& list, bool& failed)
{
    failed = false;
    const int count = list.Count();
    if (count == 0) return nullptr;
    // An 8-byte header plus 224 bytes per entry: 3 peers take 8 + 672 = 680 bytes.
    const std::size_t bytes =
        offsetof(KNBT_PEER_INFO_LIST, entries) + sizeof(KNBT_PEER_INFO) * static_cast<std::size_t>(count);
    auto* block = static_cast<KNBT_PEER_INFO_LIST*>(std::malloc(bytes));
    if (block == nullptr) {
        failed = true;
        return nullptr;
    }
    block->count = count;
    for (int i = 0; i < count; ++i) FillPeerEntry(list.At(i), block->entries[i]);
    return block;
}

} // namespace knbt
