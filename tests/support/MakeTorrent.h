// The one torrent maker of the C++ tests: writes the files into a temporary folder and makes a
// real v1 torrent of them with the library. (Programs that use the engine only through libknbt.so
// use support/TestTorrents.h, see there why.)
#ifndef KNBT_TESTS_SUPPORT_MAKETORRENT_H
#define KNBT_TESTS_SUPPORT_MAKETORRENT_H

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libtorrent/bencode.hpp"
#include "libtorrent/create_torrent.hpp"
#include "libtorrent/torrent_info.hpp"

#include "support/TempDir.h"

namespace knbt::test {

// Writes `files` (path relative to `root/top`, content) below `root` and returns the bencoded
// torrent of `root/top`, its files in the order given; a single entry whose path has no '/'
// and an empty `top` make a single-file torrent. With an empty `top` the first element of
// every path is the torrent's name.
inline std::string MakeTorrent(const std::string& root, const std::string& top,
                               const std::vector<std::pair<std::string, std::string>>& files, int pieceSize = 16384,
                               const std::vector<std::string>& trackers = {})
{
    libtorrent::file_storage storage;
    for (const auto& f : files) {
        const std::string path = top.empty() ? f.first : top + "/" + f.first;
        WriteFile((std::filesystem::path(root) / path).string(), f.second);
        storage.add_file(path, static_cast<std::int64_t>(f.second.size()));
    }
    // v1 only: these tests want the plain file list, without the pad files of hybrid torrents.
    libtorrent::create_torrent t(storage, pieceSize, libtorrent::create_torrent::v1_only);
    for (const std::string& tracker : trackers) t.add_tracker(tracker);
    libtorrent::set_piece_hashes(t, root);
    std::string out;
    libtorrent::bencode(std::back_inserter(out), t.generate());
    return out;
}

// The same, parsed.
inline std::shared_ptr<libtorrent::torrent_info>
MakeTorrentInfo(const std::string& root, const std::string& top,
                const std::vector<std::pair<std::string, std::string>>& files, int pieceSize = 16384,
                const std::vector<std::string>& trackers = {})
{
    const std::string bytes = MakeTorrent(root, top, files, pieceSize, trackers);
    return std::make_shared<libtorrent::torrent_info>(bytes, libtorrent::from_span);
}

} // namespace knbt::test

#endif
