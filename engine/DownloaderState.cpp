/*
 * Turns the library's torrent status into the interface's values. It maps library states to state
 * codes, with error and pause taking priority. Sizes and done bytes leave out pad files. A payload
 * file index is mapped to the library's index, which counts pads, and the naming info hash is
 * written as hex. FillDownloaderInfo combines these into one KNBT_DOWNLOADER_INFO record.
 */
#include "engine/DownloaderState.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "libtorrent/torrent_info.hpp"

namespace knbt {

namespace lt = libtorrent;

KNBT_DOWNLOADER_STATE MapState(bool valid, lt::torrent_status::state_t state, bool paused, bool hasError)
{
    // A handle that is not valid, or a state not listed below, maps to queued.
    KNBT_DOWNLOADER_STATE mapped = KNBT_STATE_QUEUED;
    bool pausable = false;
    if (valid) {
        switch (state) {
        case lt::torrent_status::checking_files:
        case lt::torrent_status::checking_resume_data: mapped = KNBT_STATE_CHECKING; break;
        case lt::torrent_status::downloading_metadata:
            mapped = KNBT_STATE_DOWNLOADING_METADATA;
            pausable = true;
            break;
        case lt::torrent_status::downloading:
            mapped = KNBT_STATE_DOWNLOADING;
            pausable = true;
            break;
        case lt::torrent_status::finished:
            mapped = KNBT_STATE_FINISHED;
            pausable = true;
            break;
        case lt::torrent_status::seeding:
            mapped = KNBT_STATE_SEEDING;
            pausable = true;
            break;
        default: mapped = KNBT_STATE_QUEUED; break;
        }
    }
    // An error outranks every other state, including a torrent whose handle is not valid.
    if (hasError) return KNBT_STATE_ERROR;
    // Only states that can be paused report as paused. A torrent that is checking files stays
    // "checking" even when its paused flag is set.
    if (pausable && paused) return KNBT_STATE_PAUSED;
    return mapped;
}

KNBT_DOWNLOADER_STATE StateOf(bool valid, const lt::torrent_status& status)
{
    const bool paused = static_cast<bool>(status.flags & lt::torrent_flags::paused);
    // The status error counts only for a valid handle.
    return MapState(valid, status.state, paused, valid && static_cast<bool>(status.errc));
}

std::int32_t ScaleRate(int rate)
{
    // Truncates toward zero: a rate of 1000 gives 1150, and 1 gives 1.
    return static_cast<std::int32_t>(static_cast<double>(rate) * 1.15);
}

int CountInterestingPeers(const std::vector<lt::peer_info>& peers)
{
    // Bit 0 "interesting" and bit 8 "queued" of the peer's flags.
    constexpr std::uint32_t kInteresting = 0x1;
    constexpr std::uint32_t kQueued = 0x100;
    int count = 0;
    for (const lt::peer_info& p : peers) {
        const auto flags = static_cast<std::uint32_t>(p.flags);
        // Counts peers that are interesting and not queued. Example: flags 0x101 are skipped and
        // 0x1 is counted.
        if ((flags & kInteresting) != 0 && (flags & kQueued) == 0) ++count;
    }
    return count;
}

std::int64_t PayloadSize(const lt::file_storage& files)
{
    std::int64_t total = 0;
    for (const lt::file_index_t i : files.file_range())
        if (!files.pad_file_at(i)) total += files.file_size(i);
    return total;
}

std::int64_t DoneBytes(const lt::torrent_status& status)
{
    const std::shared_ptr<const lt::torrent_info> ti = status.torrent_file.lock();
    // Without metadata there is no file layout, so the library's total is returned unchanged.
    if (ti == nullptr || !status.has_metadata) return status.total_done;
    const lt::file_storage& files = ti->files();
    const std::int64_t pieceLength = files.piece_length();
    std::int64_t padBytesDone = 0;
    for (const lt::file_index_t i : files.file_range()) {
        // Only non-empty pad files can add padding to total_done.
        if (!files.pad_file_at(i) || files.file_size(i) == 0) continue;
        // The library takes a pad file as padding only when it ends on a piece boundary (or is
        // the last file), as its piece picker needs; it never counts those as done.
        const std::int64_t begin = files.file_offset(i);
        const std::int64_t end = begin + files.file_size(i);
        if (end % pieceLength == 0 || static_cast<int>(i) == files.num_files() - 1) continue;
        // Each piece the pad file touches, and that the torrent has, adds the overlap. Example:
        // with a piece length of 16384 and a pad file at [10000, 12000) in piece 0 that the
        // torrent has, 2000 bytes are subtracted.
        for (std::int64_t piece = begin / pieceLength; piece * pieceLength < end; ++piece) {
            const lt::piece_index_t p(static_cast<int>(piece));
            // A seeding torrent has every piece, whatever its bitfield holds.
            const bool had = status.is_seeding || (p < status.pieces.end_index() && status.pieces.get_bit(p));
            if (had) padBytesDone += std::min(end, (piece + 1) * pieceLength) - std::max(begin, piece * pieceLength);
        }
    }
    // The result is clamped at 0 so it never goes negative.
    return std::max<std::int64_t>(0, status.total_done - padBytesDone);
}

int PayloadFileIndex(const lt::file_storage& files, int n)
{
    if (n < 0) return -1;
    for (const lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i)) continue;
        // n counts down over non-pad files only. An n at or past the number of such files falls
        // through to -1.
        if (n-- == 0) return static_cast<int>(i);
    }
    return -1;
}

lt::sha1_hash NamingHash(const lt::info_hash_t& hashes)
{
    // Uses the v1 hash when the torrent has one, else the library's choice of best hash.
    return hashes.has_v1() ? hashes.v1 : hashes.get_best();
}

void FillDownloaderInfo(const lt::torrent_status& status, int interestingPeers, KNBT_DOWNLOADER_INFO& info)
{
    const std::shared_ptr<const lt::torrent_info> ti = status.torrent_file.lock();
    const bool metadata = ti != nullptr && status.has_metadata;

    info.progressPercent = status.progress * 100.0f;
    info.interestedPeers = interestingPeers;
    info.reserved = -1;
    info.downloadRate = ScaleRate(status.download_payload_rate);
    info.numPeers = status.num_peers;
    info.numComplete = status.num_complete;
    info.numIncomplete = status.num_incomplete;
    info.numSeeds = status.num_seeds;
    info.knownSeeds = status.list_seeds + status.num_seeds;
    info.knownPeers = status.list_peers + status.num_peers;
    const std::int64_t payload = metadata ? PayloadSize(ti->files()) : 0;
    const std::int64_t done = DoneBytes(status);
    info.donePercent =
        payload > 0 ? static_cast<float>(static_cast<double>(done) / static_cast<double>(payload) * 100.0) : 0.0f;
    info.state = StateOf(true, status);
    info.uploadRate = ScaleRate(status.upload_payload_rate);
    info.wastedBytes = static_cast<std::uint64_t>(status.total_failed_bytes + status.total_redundant_bytes);
    info.downloadedBytes = static_cast<std::uint64_t>(done);
    info.uploadedBytes = static_cast<std::uint64_t>(status.total_payload_upload);
    info.totalSize = static_cast<std::uint64_t>(payload);
    info.pieceCount = metadata ? ti->num_pieces() : 0;
    info.pieceSize = metadata ? ti->piece_size(lt::piece_index_t{0}) : 0;
    // The hash field stays all zeros until metadata is known.
    std::memset(info.infoHash, 0, sizeof(info.infoHash));
    if (metadata) {
        static const char digits[] = "0123456789abcdef";
        const lt::sha1_hash hash = NamingHash(ti->info_hashes());
        // Each of the 20 hash bytes becomes two lowercase hex digits, high nibble first, which
        // fills 40 characters.
        for (int i = 0; i < 20; ++i) {
            const auto byte = static_cast<unsigned char>(hash[i]);
            info.infoHash[2 * i] = digits[byte >> 4];
            info.infoHash[2 * i + 1] = digits[byte & 0xF];
        }
    }
}

} // namespace knbt
