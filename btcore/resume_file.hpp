// The torrent's own resume file.
//
// A torrent added with a resume_file_path writes its resume data to that file itself, on the
// network thread, each time a save is asked for; nobody receives resume data in memory and no
// alert tells of a successful save. At the next run the engine hands the file's bytes to the
// library as the torrent's resume data; the torrent accepts them only when the type string and
// the info-hash match, and restores a reduced set of values from them.
#ifndef KNBT_BTCORE_RESUME_FILE_HPP
#define KNBT_BTCORE_RESUME_FILE_HPP

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libtorrent/flags.hpp"
#include "libtorrent/info_hash.hpp"
#include "libtorrent/torrent_handle.hpp"
#include "libtorrent/sha1_hash.hpp"
#include "libtorrent/time.hpp"

namespace libtorrent {

struct add_torrent_params;
struct entry;
class file_storage;
class torrent;

namespace aux {

// The file's "file-format" value.
constexpr char resume_file_tag[] = "knbt resume file";

// Save flag (a bit the library's resume flags leave free): every write queued for the torrent
// has ended, so blocks still marked as being written are on disk.
constexpr resume_data_flags_t resume_writes_done = 7_bit;

// Size and modification time of a data file as "file sizes" keeps them: [size, seconds,
// nanoseconds]. Files of older versions hold [size, seconds] only; their times are compared in
// whole seconds.
struct file_stamp
{
	std::int64_t size = 0;
	std::int64_t mtime = 0;    // seconds
	std::int64_t mtime_ns = 0; // nanoseconds within that second
};

// What the torrent knows beside its resume data when it saves.
struct resume_file_info
{
	sha1_hash info_hash;
	int blocks_per_piece = 0;
	int num_pieces = 0;
	bool seed = false;
	// Seconds since the torrent's last scrape, since its last payload download and upload
	// (negative: never).
	std::int64_t since_scrape = -1;
	std::int64_t since_download = -1;
	std::int64_t since_upload = -1;
	// Size and modification time of each file, in file order, when the save went through the
	// disk (every queued write done): "file sizes".
	bool has_file_sizes = false;
	std::vector<file_stamp> file_sizes;
};

// The 20 bytes the file keys on: the v1 info-hash, or the truncated v2 one of a v2-only
// torrent.
sha1_hash resume_info_hash(info_hash_t const& hashes);

// Size and modification time (to the nanosecond: a write in the same second as the save must
// not go unseen) of each file of `fs` below `save_path`; all 0 for a file that does not exist
// and for pad files, which never reach the disk.
std::vector<file_stamp> file_sizes_on_disk(file_storage const& fs, std::string const& save_path);

// The failure count from which a peer is not saved: the session's max_failcount, at most 31.
int resume_peer_fail_limit(int max_failcount);

// Whether a peer that is not banned goes into the file.
bool keep_resume_peer(bool connectable, int failcount, int fail_limit);

// Fills `e` with the file's keys from `atp` (as the library's write_resume_data fills it).
void write_resume_file_entry(add_torrent_params const& atp, resume_file_info const& info, entry& e);

// The folder part of `path`, with its trailing '/'; empty when the path names no folder.
std::u16string directory_of_path(std::u16string const& path);

// Writes `e` bencoded to `path`, creating missing folders, through the project's atomic
// replace (common/AtomicFile.h), so the target is always either the old file or the whole new
// one. True only when everything was written.
bool save_bencoded_file(std::u16string path, entry const& e);

// Builds the file from the torrent's resume data `atp` and writes it to the torrent's
// resume_file_path (nothing when that is empty). The times are the torrent's last scrape,
// payload download and upload (0: never); `file_sizes` when every queued write of the torrent
// is on disk. Network thread. The result is dropped on purpose: a file that cannot be written
// is reported to nobody.
void save_resume_file(torrent const& t, add_torrent_params const& atp, time_point32 last_scrape,
                      time_point32 last_download, time_point32 last_upload, bool file_sizes);

// A save of the file at `path` has been asked for; wait_for_resume_file() waits for it.
void note_resume_file_request(std::u16string const& path);
// Waits until every save asked for at `path` has been written (or has failed), for at most
// `timeout`; true when none is left.
bool wait_for_resume_file(std::u16string const& path, std::chrono::milliseconds timeout);

// Checks `atp.resume_data` (the file's bytes) and, when it is accepted, restores the file's
// values into `atp`. A file that does not decode, is not a dictionary, has another type
// string, no info-hash or another torrent's info-hash is dropped and its error is left in
// `atp.internal_resume_data_error`, which the torrent reports with fastresume_rejected_alert
// before it checks its files. The file's claims of had pieces and written blocks are kept
// only when its "file sizes" match the files in `atp.save_path`; otherwise the torrent checks
// its files. Integers out of their range are clamped, and web seeds the torrent already has
// are not added again. The caller's thread.
void read_resume_file(add_torrent_params& atp);

} // namespace aux
} // namespace libtorrent

#endif
