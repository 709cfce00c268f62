// Mapping of a torrent's status to the interface's state codes, and the status record.
// Pure functions of one status snapshot; any thread.
#ifndef KNBT_ENGINE_DOWNLOADERSTATE_H
#define KNBT_ENGINE_DOWNLOADERSTATE_H

#include "engine/knbt.h"

#include <cstdint>
#include <vector>

#include "libtorrent/file_storage.hpp"
#include "libtorrent/info_hash.hpp"
#include "libtorrent/peer_info.hpp"
#include "libtorrent/torrent_status.hpp"

namespace knbt {

// The state code for a torrent in library state `state`: `valid` false gives 0; an error text
// gives 8 whatever else; paused while fetching metadata, downloading, finished or seeding
// gives 4.
KNBT_DOWNLOADER_STATE MapState(bool valid, libtorrent::torrent_status::state_t state, bool paused, bool hasError);

// The same, from a status snapshot.
KNBT_DOWNLOADER_STATE StateOf(bool valid, const libtorrent::torrent_status& status);

// A payload rate as the status record reports it: times 1.15 in double precision, truncated.
std::int32_t ScaleRate(int rate);

// Connected peers that we are interested in and whose connection is not merely queued.
int CountInterestingPeers(const std::vector<libtorrent::peer_info>& peers);

// Bytes of the torrent's files without its pad files (which are never downloaded or stored).
std::int64_t PayloadSize(const libtorrent::file_storage& files);

// Bytes of verified pieces that belong to the torrent's files, from a snapshot taken with the
// torrent file and its pieces: the library's `total_done` without the pad files that do not end
// on a piece boundary, which the library downloads and counts like real files.
std::int64_t DoneBytes(const libtorrent::torrent_status& status);

// The library's index of the `n`-th file that is not a pad file, or -1 when there is none.
int PayloadFileIndex(const libtorrent::file_storage& files, int n);

// The 20-byte hash that names the torrent: its v1 info-hash (the resume file keys on it), or
// the truncated v2 hash of a v2-only torrent.
libtorrent::sha1_hash NamingHash(const libtorrent::info_hash_t& hashes);

// Fills the whole record from one status snapshot (state without side effects).
void FillDownloaderInfo(const libtorrent::torrent_status& status, int interestingPeers, KNBT_DOWNLOADER_INFO& info);

} // namespace knbt

#endif
