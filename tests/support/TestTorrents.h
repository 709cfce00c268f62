// Torrents for tests that use the engine only through its C interface (libknbt.so).
//
// Kept apart from the C++ maker (support/MakeTorrent.h) on purpose: these programs link no
// libtorrent of their own. A second copy of the library beside the one hidden inside
// libknbt.so would bring its own globals and settings, and what these tests check is the
// interface as a C caller sees it. So this maker bencodes by hand and hashes with OpenSSL.
#ifndef KNBT_TESTS_SUPPORT_TESTTORRENTS_H
#define KNBT_TESTS_SUPPORT_TESTTORRENTS_H

#include "support/TempDir.h"
#include "support/Wait.h"

#include <string>
#include <vector>

namespace knbt::test {

struct TestFile {
    std::string path; // relative to the torrent's folder (several files) or the file's name
    std::string content;
};

struct MadeTorrent {
    std::string torrentPath;
    std::string infoHashHex; // 40 lowercase hex digits
};

// Bencodes a torrent of `files` (one file: a single-file torrent named `name`; several: a
// folder `name`) with the given piece length and trackers, writes it to `torrentPath`, and,
// when `dataDir` is not empty, writes the files' data below it as the torrent lays them out.
MadeTorrent MakeTorrent(const std::string& torrentPath, const std::string& name, const std::vector<TestFile>& files,
                        int pieceLength, const std::vector<std::string>& trackers, const std::string& dataDir);

// Deterministic pseudo-random bytes.
std::string Bytes(std::size_t size, unsigned seed);

// UTF-16 of plain text.
std::u16string W(const std::string& text);

} // namespace knbt::test

#endif
