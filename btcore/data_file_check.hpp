// The pread back end's look at the data files it writes into: another process may delete,
// replace or cut a file during a download, and that must be a file error of the torrent, never
// a lost write, a finish with nothing on disk or a hash failure blamed on the peers.
#ifndef KNBT_BTCORE_DATA_FILE_CHECK_HPP
#define KNBT_BTCORE_DATA_FILE_CHECK_HPP

#include "libtorrent/error_code.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace libtorrent {
namespace aux {

// What a storage wrote into one data file.
struct written_file
{
	// the file's device and inode, read through `open`. They tell another file from this one
	// only while that open file lives: exFAT, FAT and CIFS mounted with noserverino give a
	// file a new inode number once its closed inode has left the kernel's cache.
	std::uint64_t dev = 0;
	std::uint64_t ino = 0;
	std::weak_ptr<void const> open;
	// the file was this long when first written, or written this far
	std::int64_t min_size = 0;
};

// Looks at the file open as `fd`, whose handle is `open`: false with a file error in `ec` when
// it has no link left (deleted, or replaced at its path), is shorter than written, or, while it
// is still the open file that `w` was read through, has another device or inode. A file opened
// since is taken as it is: `w` records its device and inode. A new record (`first`) also takes
// the file's size.
bool check_open_data_file(written_file& w, bool first, std::shared_ptr<void const> const& open,
                          int fd, error_code& ec);

// The same for the file at `path`: false with a file error when it is missing or shorter than
// written, or is another file while the open file that `w` was read through lives.
bool check_data_file_at(written_file const& w, std::string const& path, error_code& ec);

} // namespace aux
} // namespace libtorrent

#endif
