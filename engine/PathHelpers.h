// Path helpers shared by the engine and its additions inside the BitTorrent library.
// Stateless and reentrant; safe on any thread.
#ifndef KNBT_ENGINE_PATHHELPERS_H
#define KNBT_ENGINE_PATHHELPERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "libtorrent/bdecode.hpp"
#include "libtorrent/entry.hpp"
#include "libtorrent/torrent_info.hpp"

namespace knbt {

// HRESULT-style results of create_directory_recursive.
constexpr std::uint32_t kS_OK = 0;
constexpr std::uint32_t kE_INVALIDARG = 0x80070057;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAlreadyExists = 183;

// The folder of the running program with one trailing '/', or "" when it cannot be had.
std::string GetModuleDirectory();

// Creates `path` and any missing parents. Returns 0 on success (also when the folder exists),
// 0x80070057 for a null path or one that begins with '\', else 0x80070000 | the Windows error
// that matches the failure (3 path not found, 5 access denied, ...).
std::uint32_t create_directory_recursive(const char16_t* path);

// Windows error number for an errno value, as create_directory_recursive reports it.
std::uint32_t WindowsErrorFromErrno(int err);

// A lazily decoded file: the node points into `bytes`, which the holder keeps alive.
struct LazyBencoded {
    std::vector<char> bytes;
    libtorrent::bdecode_node node;
};

// Largest bencoded file that load_bencoded_file reads.
constexpr std::int64_t kMaxBencodedFileSize = 8000000;

// Reads a bencoded file into `entryOut` and/or `lazyOut` (either may be null). Returns true when
// the file is absent (outputs untouched) or was read, whether or not it decoded; false when it
// exists but cannot be read or is larger than 8,000,000 bytes.
bool load_bencoded_file(const std::string& path, libtorrent::entry* entryOut, LazyBencoded* lazyOut);

// Gives the torrent's top folder (or, for a single file without folder, the file) the name
// `name` (UTF-8). False only for an empty name.
bool RenameRootFolder(libtorrent::torrent_info& torrent, const std::string& name);

} // namespace knbt

#endif
