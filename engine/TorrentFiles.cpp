/*
 * Reads bencoded files within a size limit, and renames a torrent's top folder through the library
 * hook.
 */
#include "engine/TorrentFiles.h"

#include "engine/LibraryHooks.h"

namespace knbt {

bool load_bencoded_file(const std::string& path, libtorrent::entry* entryOut, LazyBencoded* lazyOut)
{
    std::vector<char> bytes;
    switch (ReadBoundedFile(path, kMaxBencodedFileSize, bytes)) {
    case FileReadResult::Absent: return true;
    case FileReadResult::Read: break;
    case FileReadResult::TooLarge:
    case FileReadResult::Failed: return false;
    }

    try {
        // The entry is decoded first because the lazy branch below moves `bytes` away; a decode
        // error leaves an empty entry.
        if (entryOut != nullptr) {
            libtorrent::error_code ec;
            const libtorrent::bdecode_node node = libtorrent::bdecode(bytes, ec);
            *entryOut = ec ? libtorrent::entry() : libtorrent::entry(node);
        }
        if (lazyOut != nullptr) {
            // The bytes move into the holder before decoding, so the node points into memory that
            // lives as long as `lazyOut`; the limits are depth 1000 and 1,000,000 tokens.
            lazyOut->bytes = std::move(bytes);
            libtorrent::error_code ec;
            int errorPos = 0;
            lazyOut->node = libtorrent::bdecode(lazyOut->bytes, ec, &errorPos, 1000, 1000000);
        }
    } catch (const std::exception&) {
        // Undecodable content is not an error of reading.
    }
    return true;
}

bool RenameRootFolder(libtorrent::torrent_info& torrent, const std::string& name)
{
    return RenameTorrentRootFolder(torrent, name);
}

} // namespace knbt
