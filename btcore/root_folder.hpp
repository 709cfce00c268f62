// The top-folder rename of a torrent's files, shared by the engine (before it adds a torrent)
// and the torrent itself (add_torrent_params::root_folder_name, applied once the metadata is
// there). Stateless; any thread.
#ifndef KNBT_BTCORE_ROOT_FOLDER_HPP
#define KNBT_BTCORE_ROOT_FOLDER_HPP

#include <string>

namespace libtorrent {

class torrent_info;

namespace aux {

// Replaces the first path element of every file with `name` (UTF-8): the top folder of a
// torrent of several files, or the file name of a single file without folder. The original
// file list is kept (orig_files). False only for an empty name; a first file whose top
// element already is `name` changes nothing.
bool rename_root_folder(torrent_info& ti, std::string const& name);

} // namespace aux
} // namespace libtorrent

#endif
