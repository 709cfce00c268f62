// Engine helpers on bencoded files and torrents: the bounded bencoded-file loader and the
// rename of a torrent's top folder. Stateless and reentrant; safe on any thread.
#ifndef KNBT_ENGINE_TORRENTFILES_H
#define KNBT_ENGINE_TORRENTFILES_H

#include "common/FileRead.h"

#include <string>
#include <vector>

#include "libtorrent/bdecode.hpp"
#include "libtorrent/entry.hpp"
#include "libtorrent/torrent_info.hpp"

namespace knbt {

// A lazily decoded file: the node points into `bytes`, which the holder keeps alive.
struct LazyBencoded {
    std::vector<char> bytes;
    libtorrent::bdecode_node node;
};

// Reads a bencoded file into `entryOut` and/or `lazyOut` (either may be null). Returns true when
// the file is absent (outputs untouched) or was read, whether or not it decoded; false when it
// exists but cannot be read or is larger than 8,000,000 bytes (kMaxBencodedFileSize).
bool load_bencoded_file(const std::string& path, libtorrent::entry* entryOut, LazyBencoded* lazyOut);

// Gives the torrent's top folder (or, for a single file without folder, the file) the name
// `name` (UTF-8). False only for an empty name. The library applies the same rename to a
// torrent added with a root_folder_name once its metadata is there.
bool RenameRootFolder(libtorrent::torrent_info& torrent, const std::string& name);

} // namespace knbt

#endif
