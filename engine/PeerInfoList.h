// A downloader's copy of its torrent's connected peers, and the flat list handed to callers.
// Used by one thread at a time (the caller of KNBT_GetDownloaderPeerInfoList).
#ifndef KNBT_ENGINE_PEERINFOLIST_H
#define KNBT_ENGINE_PEERINFOLIST_H

#include "engine/knbt.h"

#include <vector>

#include "libtorrent/peer_info.hpp"
#include "libtorrent/torrent_handle.hpp"

namespace knbt {

class Downloader;

class PeerInfo {
public:
    explicit PeerInfo(const libtorrent::peer_info& info) : info_(info) {}
    virtual ~PeerInfo() = default;
    PeerInfo(const PeerInfo&) = default;
    PeerInfo& operator=(const PeerInfo&) = default;
    PeerInfo(PeerInfo&&) = default;
    PeerInfo& operator=(PeerInfo&&) = default;

    // KNBT_PEER_TCP, KNBT_PEER_WEBSEED or KNBT_PEER_UTP.
    int Type() const;
    const libtorrent::peer_info& Info() const { return info_; }

private:
    libtorrent::peer_info info_;
};

class PeerInfoList {
public:
    explicit PeerInfoList(Downloader* owner) : owner_(owner) {}
    virtual ~PeerInfoList() = default;
    PeerInfoList(const PeerInfoList&) = delete;
    PeerInfoList& operator=(const PeerInfoList&) = delete;

    // Replaces the entries with the torrent's current peers.
    void Fill(const libtorrent::torrent_handle& torrent);
    int Count() const { return static_cast<int>(peers_.size()); }
    const PeerInfo& At(int index) const { return peers_[static_cast<std::size_t>(index)]; }
    Downloader* Owner() const { return owner_; }

private:
    Downloader* owner_;
    std::vector<PeerInfo> peers_;
};

// Fills one interface entry: client cut to 127 characters, address to 62.
void FillPeerEntry(const PeerInfo& peer, KNBT_PEER_INFO& entry);

// A malloc'd block with one entry per peer; null for no peers or a failed allocation
// (`failed` tells them apart).
KNBT_PEER_INFO_LIST* MakePeerInfoList(const PeerInfoList& list, bool& failed);

} // namespace knbt

#endif
