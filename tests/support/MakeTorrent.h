// Builds real torrent files from files written into a temporary folder.
#ifndef KNBT_TESTS_MAKETORRENT_H
#define KNBT_TESTS_MAKETORRENT_H

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "libtorrent/bencode.hpp"
#include "libtorrent/create_torrent.hpp"

#include "support/TempDir.h"

namespace knbt::test {

// Writes `files` (relative path, content) below `root` and returns the bencoded torrent of
// `root/<top>`; a single entry whose path has no '/' makes a single-file torrent.
inline std::string MakeTorrent(const std::string& root, const std::string& top,
                               const std::vector<std::pair<std::string, std::string>>& files,
                               int pieceSize = 16384)
{
    namespace fs = std::filesystem;
    for (const auto& f : files) {
        const fs::path p = fs::path(root) / top / f.first;
        fs::create_directories(p.parent_path());
        WriteFile(p.string(), f.second);
    }
    libtorrent::file_storage fs_;
    const bool single = files.size() == 1 && files[0].first.find('/') == std::string::npos &&
                        top.empty();
    libtorrent::add_files(fs_, (fs::path(root) / (single ? files[0].first : top)).string());
    // v1 only: these tests want the plain file list, without the pad files of hybrid torrents.
    libtorrent::create_torrent t(fs_, pieceSize, libtorrent::create_torrent::v1_only);
    libtorrent::set_piece_hashes(t, root);
    std::string out;
    libtorrent::bencode(std::back_inserter(out), t.generate());
    return out;
}

} // namespace knbt::test

#endif
