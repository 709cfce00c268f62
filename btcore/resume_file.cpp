/*
 * Writes and reads the torrent's own bencoded resume file. save_resume_file gathers what the
 * torrent knows beside its resume data into resume_file_info. write_resume_file_entry turns both
 * into one dictionary, and save_bencoded_file writes it through an atomic replace.
 * resume_file_written then wakes any wait_for_resume_file caller whose request
 * note_resume_file_request counted. read_resume_file runs the other way: it rejects a file with
 * the wrong tag or info-hash, clamps every integer it restores, and drops had pieces and written
 * blocks unless claims_hold finds the data files unchanged.
 */
#include "btcore/resume_file.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "btcore/cpu_yield.hpp"
#include "btcore/library_texts.hpp"
#include "common/AtomicFile.h"
#include "common/PathHelpers.h"
#include "common/TextConvert.h"
#include "libtorrent/add_torrent_params.hpp"
#include "libtorrent/bdecode.hpp"
#include "libtorrent/bencode.hpp"
#include "libtorrent/entry.hpp"
#include "libtorrent/error_code.hpp"
#include "libtorrent/file_storage.hpp"
#include "libtorrent/torrent.hpp"
#include "libtorrent/torrent_info.hpp"
#include "libtorrent/aux_/time.hpp"

namespace libtorrent {
namespace aux {

namespace {

// Limits of the counters the file keeps in 24 and 16 bits; where the code below says so, the top
// value also means unknown (counts) or never (seconds-since).
constexpr std::int64_t max_24bit = 0xffffff;
constexpr std::int64_t max_16bit = 0xffff;

// Byte totals and POSIX times read from a file are kept this far from the library's signed
// 64-bit arithmetic, which adds to them.
constexpr std::int64_t max_byte_total = std::int64_t(1) << 62;
constexpr std::int64_t max_posix_time = std::int64_t(1) << 40;

// Negative values become 0 and larger ones become top, e.g. clamp_to(-5, 0xffff) is 0 and
// clamp_to(70000, 0xffff) is 65535.
std::int64_t clamp_to(std::int64_t const v, std::int64_t const top)
{
	return std::clamp<std::int64_t>(v, 0, top);
}

// Saves asked for and not yet written, by resume file path.
struct pending_saves
{
	std::mutex mutex;
	std::condition_variable done;
	// Outstanding save requests per path; an entry is erased when its count reaches zero, so a
	// missing entry means nothing is pending, which is what wait_for_resume_file tests.
	std::map<std::u16string, int> count;
};

pending_saves& pending()
{
	// Never destroyed: the engine's session is never torn down, so the network thread may still
	// finish a save while the main thread exits and runs the destructors of static objects.
	static pending_saves& p = *new pending_saves;
	return p;
}

// Runs after each save attempt, whatever its result. A path that was never noted returns without
// waking anyone, and notify_all runs after the lock is released so woken waiters can take it at
// once.
void resume_file_written(std::u16string const& path)
{
	pending_saves& p = pending();
	{
		std::lock_guard<std::mutex> l(p.mutex);
		auto const it = p.count.find(path);
		if (it == p.count.end()) return;
		if (--it->second <= 0) p.count.erase(it);
	}
	p.done.notify_all();
}

// Web seed URLs compare without a trailing '/': the library appends one to the URL seeds of
// multi-file torrents.
std::string web_seed_key(string_view const url)
{
	string_view u = url;
	while (!u.empty() && u.back() == '/') u.remove_suffix(1);
	return std::string(u);
}

// Whether the files are as the save left them ("file sizes" equal to the files' sizes and
// modification times now) and hold every claimed byte: a had piece or a written block beyond
// the end of its file (a file that is gone, or shorter) can only be read back as an error.
bool claims_hold(bdecode_node const& sizes, add_torrent_params const& atp)
{
	// Without valid metadata the file layout is unknown, so no claim can be checked and the caller
	// drops them all.
	if (!atp.ti || !atp.ti->is_valid()) return false;
	file_storage const& fs = atp.ti->files();
	// A missing "file sizes" key (no list) or one made for another file count fails as well.
	if (sizes.type() != bdecode_node::list_t || sizes.list_size() != fs.num_files()) return false;
	auto const now = file_sizes_on_disk(fs, atp.save_path);
	for (int i = 0; i < sizes.list_size(); ++i)
	{
		bdecode_node const e = sizes.list_at(i);
		if (e.type() != bdecode_node::list_t || e.list_size() < 2) return false;
		file_stamp const& disk = now[std::size_t(i)];
		// A missing or non-integer field reads as -1 and so cannot match the zero stamp of an
		// absent file.
		if (e.list_int_value_at(0, -1) != disk.size || e.list_int_value_at(1, -1) != disk.mtime)
			return false;
		// Files of older versions have whole seconds only.
		if (e.list_size() >= 3 && e.list_int_value_at(2, -1) != disk.mtime_ns) return false;
	}
	// True when each non-pad file the block maps onto is at least as long as the end of the slice
	// it covers; pad files are skipped because they never reach the disk.
	auto const on_disk = [&](piece_index_t const piece, int const start, int const size) {
		for (file_slice const& f : fs.map_block(piece, start, size))
			if (!fs.pad_file_at(f.file_index)
			    && now[std::size_t(static_cast<int>(f.file_index))].size < f.offset + f.size)
				return false;
		return true;
	};
	// p < end_piece skips bits past the torrent's last piece, since the "pieces" string can be
	// longer than the piece count.
	for (piece_index_t const p : atp.have_pieces.range())
		if (atp.have_pieces.get_bit(p) && p < fs.end_piece() && !on_disk(p, 0, fs.piece_size(p)))
			return false;
	for (auto const& up : atp.unfinished_pieces)
		for (int k = 0; k < up.second.size(); ++k)
		{
			if (!up.second.get_bit(k)) continue;
			int const start = k * default_block_size;
			// The last block of a short piece is cut to what remains. For example, a 20000-byte
			// piece with 16384-byte blocks makes block 1 3616 bytes, and block 2 gives a negative
			// size and is skipped.
			int const size = std::min(default_block_size, fs.piece_size(up.first) - start);
			if (size > 0 && !on_disk(up.first, start, size)) return false;
		}
	return true;
}

// Seconds-since counters: "never" is the counter's largest value.
std::int64_t since_counter(std::int64_t const seconds)
{
	// e.g. -1 (never) and 70000 both give 65535, while 42 stays 42.
	return seconds < 0 ? max_16bit : clamp_to(seconds, max_16bit);
}

void append_endpoint(std::string& out, tcp::endpoint const& ep)
{
	address const a = ep.address();
	if (a.is_v4())
	{
		auto const b = a.to_v4().to_bytes();
		out.append(reinterpret_cast<char const*>(b.data()), b.size());
	}
	else
	{
		auto const b = a.to_v6().to_bytes();
		out.append(reinterpret_cast<char const*>(b.data()), b.size());
	}
	out += char(ep.port() >> 8);
	out += char(ep.port() & 0xff);
}

template <std::size_t N, typename Address>
void read_endpoints(string_view const s, std::vector<tcp::endpoint>& out)
{
	constexpr std::size_t entry_size = N + 2;
	// Each entry is N address bytes followed by 2 port bytes, as append_endpoint wrote them. A
	// trailing partial entry is ignored, and endpoints are appended to what out already holds.
	for (std::size_t i = 0; i + entry_size <= s.size(); i += entry_size)
	{
		typename Address::bytes_type b;
		std::copy_n(s.data() + i, N, reinterpret_cast<char*>(b.data()));
		auto const hi = std::uint8_t(s[i + N]);
		auto const lo = std::uint8_t(s[i + N + 1]);
		out.emplace_back(Address(b), std::uint16_t((hi << 8) | lo));
	}
}

// Zero without valid metadata, which makes read_resume_file skip the unfinished pieces.
int blocks_per_piece_of(add_torrent_params const& atp)
{
	if (!atp.ti || !atp.ti->is_valid()) return 0;
	return atp.ti->piece_length() / default_block_size;
}

} // anonymous namespace

int resume_peer_fail_limit(int const max_failcount)
{
	return std::min(max_failcount, 31);
}

// A peer is kept only when it is connectable and below the limit; with a limit of 0 no peer is
// kept.
bool keep_resume_peer(bool const connectable, int const failcount, int const fail_limit)
{
	return connectable && failcount < fail_limit;
}

// The "pieces" string holds one byte per piece, bit 0 for had and bit 1 for verified, and
// read_resume_file decodes the same bits.
void write_resume_file_entry(add_torrent_params const& atp, resume_file_info const& info, entry& e)
{
	e = entry(entry::dictionary_t);
	e["file-format"] = resume_file_tag;
	e["file-version"] = 1;
	e["knbt-version"] = engine_version;
	e["total_uploaded"] = atp.total_uploaded;
	e["total_downloaded"] = atp.total_downloaded;
	e["active_time"] = clamp_to(atp.active_time, max_24bit);
	e["finished_time"] = clamp_to(atp.finished_time, max_24bit);
	e["seeding_time"] = clamp_to(atp.seeding_time, max_24bit);
	e["last_seen_complete"] = std::int64_t(atp.last_seen_complete);
	// The library keeps 0xffffff for "unknown"; anything else is a count.
	e["num_seeds"] = clamp_to(atp.num_complete < 0 ? max_24bit : atp.num_complete, max_24bit);
	e["num_incomplete"] =
	    clamp_to(atp.num_incomplete < 0 ? max_24bit : atp.num_incomplete, max_24bit);
	e["num_downloaders"] =
	    clamp_to(atp.num_downloaded < 0 ? max_24bit : atp.num_downloaded, max_24bit);
	e["added_time"] = std::int64_t(atp.added_time);
	e["completed_time"] = std::int64_t(atp.completed_time);
	// read_resume_file's since_to_time turns these back into session-clock times, reading 65535 as
	// never.
	e["last_scrape"] = since_counter(info.since_scrape);
	e["last_download"] = since_counter(info.since_download);
	e["last_upload"] = since_counter(info.since_upload);
	e["info-hash"] = info.info_hash.to_string();
	e["blocks per piece"] = info.blocks_per_piece;

	// A seed writes no unfinished list, and each of its piece bytes starts with the had bit set.
	if (!info.seed)
	{
		// Block k of a piece is bit (k % 8) of byte k / 8, least significant bit first.
		std::size_t const mask_bytes = std::size_t(std::max(1, info.blocks_per_piece / 8));
		entry::list_type& unfinished = e["unfinished"].list();
		for (auto const& up : atp.unfinished_pieces)
		{
			std::string mask(mask_bytes, '\0');
			bool any = false;
			// Bits past blocks_per_piece are not written.
			int const blocks = std::min(up.second.size(), info.blocks_per_piece);
			for (int k = 0; k < blocks; ++k)
			{
				if (!up.second.get_bit(k)) continue;
				std::size_t const byte = std::size_t(k / 8);
				if (byte >= mask_bytes) break;
				mask[byte] = char(std::uint8_t(mask[byte]) | (1u << (k % 8)));
				any = true;
			}
			// A piece with no written block is left out; the reader also skips empty masks.
			if (!any) continue;
			entry piece(entry::dictionary_t);
			piece["piece"] = int(static_cast<int>(up.first));
			piece["bitmask"] = std::move(mask);
			unfinished.push_back(std::move(piece));
		}
	}

	// Both keys are written whenever either list has entries, so one of them may be an empty list.
	if (!atp.url_seeds.empty() || !atp.http_seeds.empty())
	{
		entry::list_type& urls = e["url-list"].list();
		for (auto const& u : atp.url_seeds) urls.emplace_back(u);
		entry::list_type& http = e["httpseeds"].list();
		for (auto const& u : atp.http_seeds) http.emplace_back(u);
	}

	// Sized by the torrent's piece count rather than by have_pieces, so pieces past the bitfield's
	// end are written as not had.
	std::string pieces(std::size_t(std::max(0, info.num_pieces)), info.seed ? '\x01' : '\0');
	for (std::size_t i = 0; i < pieces.size(); ++i)
	{
		piece_index_t const p(static_cast<int>(i));
		if (!info.seed && p < atp.have_pieces.end_index() && atp.have_pieces.get_bit(p))
			pieces[i] |= 0x01;
		if (p < atp.verified_pieces.end_index() && atp.verified_pieces.get_bit(p))
			pieces[i] |= 0x02;
	}
	e["pieces"] = std::move(pieces);

	// IPv4 and IPv6 endpoints go under separate keys because their entries differ in length (6 and
	// 18 bytes), which read_endpoints<4> and read_endpoints<16> rely on.
	std::string peers, peers6, banned, banned6;
	for (auto const& ep : atp.peers) append_endpoint(ep.address().is_v4() ? peers : peers6, ep);
	for (auto const& ep : atp.banned_peers)
		append_endpoint(ep.address().is_v4() ? banned : banned6, ep);
	e["peers"] = std::move(peers);
	e["peers6"] = std::move(peers6);
	e["banned_peers"] = std::move(banned);
	e["banned_peers6"] = std::move(banned6);

	// Only a save that went through the disk records the stamps; without them, read_resume_file
	// drops every had piece and written block.
	if (info.has_file_sizes)
	{
		entry::list_type& sizes = e["file sizes"].list();
		for (file_stamp const& f : info.file_sizes)
		{
			// Readers of older versions take the first two and leave the nanoseconds.
			entry::list_type stamp;
			stamp.emplace_back(f.size);
			stamp.emplace_back(f.mtime);
			stamp.emplace_back(f.mtime_ns);
			sizes.emplace_back(std::move(stamp));
		}
		e["allocation"] = atp.storage_mode == storage_mode_allocate ? "full" : "sparse";
	}
}

sha1_hash resume_info_hash(info_hash_t const& hashes)
{
	return hashes.has_v1() ? hashes.v1 : hashes.get_best();
}

std::vector<file_stamp> file_sizes_on_disk(file_storage const& fs, std::string const& save_path)
{
	std::vector<file_stamp> out;
	out.reserve(std::size_t(fs.num_files()));
	cpu_yield_counter yield;
	for (file_index_t const i : fs.file_range())
	{
		yield.step();
		struct ::stat st
		{
		};
		// A pad file, or any file stat fails on, gets the all-zero stamp, so a missing file has
		// size 0.
		if (fs.pad_file_at(i) || ::stat(fs.file_path(i, save_path).c_str(), &st) != 0)
			out.emplace_back();
		else
			out.push_back({std::int64_t(st.st_size), std::int64_t(st.st_mtim.tv_sec),
			               std::int64_t(st.st_mtim.tv_nsec)});
	}
	return out;
}

void note_resume_file_request(std::u16string const& path)
{
	// save_resume_file returns before writing or releasing anything for an empty path, so a
	// counted empty path would never be released.
	if (path.empty()) return;
	pending_saves& p = pending();
	std::lock_guard<std::mutex> l(p.mutex);
	++p.count[path];
}

bool wait_for_resume_file(std::u16string const& path, std::chrono::milliseconds const timeout)
{
	pending_saves& p = pending();
	std::unique_lock<std::mutex> l(p.mutex);
	// The predicate is checked again on each wake-up, so spurious wakes and notifications for
	// other paths only loop; false means the timeout ran out with saves still pending.
	return p.done.wait_for(l, timeout, [&] { return p.count.count(path) == 0; });
}

std::u16string directory_of_path(std::u16string const& path)
{
	// Only '/' counts as a separator, e.g. u"a/b/c.res" gives u"a/b/" and u"c.res" gives an empty
	// string.
	auto const slash = path.find_last_of(u'/');
	if (slash == std::u16string::npos) return {};
	return path.substr(0, slash + 1);
}

bool save_bencoded_file(std::u16string path, entry const& e)
{
	std::u16string const folder = directory_of_path(path);
	if (!folder.empty()) knbt::create_directory_recursive(folder.c_str());

	std::vector<char> buf;
	try
	{
		// The whole entry is bencoded in memory first, so an entry that throws leaves the old file
		// untouched.
		bencode(std::back_inserter(buf), e);
	}
	catch (std::exception const&)
	{
		return false;
	}

	std::string const target = knbt::WideToUtf8(path);
	// An empty converted path is not written and counts as a failure.
	if (target.empty()) return false;
	// A crash leaves the old file or the new one, never a torn one.
	return knbt::AtomicWriteFile(target, std::string_view(buf.data(), buf.size())) == 0;
}

void save_resume_file(torrent const& t, add_torrent_params const& atp,
                      time_point32 const last_scrape, time_point32 const last_download,
                      time_point32 const last_upload, bool const file_sizes)
{
	std::u16string const& path = t.resume_file_path();
	if (path.empty()) return;

	// since gives the seconds between a time point and now. The zero time point means never and
	// gives -1, which since_counter stores as 65535.
	time_point32 const now = time_now32();
	auto const since = [now](time_point32 const tp) -> std::int64_t {
		if (tp == time_point32(seconds32(0))) return -1;
		return total_seconds(now - tp);
	};
	resume_file_info info;
	torrent_info const& ti = t.torrent_file();
	info.info_hash = resume_info_hash(ti.info_hashes());
	// Uses the torrent's block size. read_resume_file compares the stored value with piece_length
	// / default_block_size and ignores the unfinished list when they differ.
	info.blocks_per_piece = ti.is_valid() ? ti.piece_length() / t.block_size() : 0;
	info.num_pieces = ti.is_valid() ? ti.num_pieces() : 0;
	info.seed = t.is_seed();
	info.since_scrape = since(last_scrape);
	info.since_download = since(last_download);
	info.since_upload = since(last_upload);

	if (file_sizes && ti.is_valid())
	{
		info.has_file_sizes = true;
		info.file_sizes = file_sizes_on_disk(ti.files(), t.save_path());
	}

	entry e;
	write_resume_file_entry(atp, info, e);
	save_bencoded_file(path, e);
	// Called whatever save_bencoded_file returned, so a failed write still releases its waiters.
	resume_file_written(path);
}

void read_resume_file(add_torrent_params& atp)
{
#if TORRENT_ABI_VERSION == 1
	// No bytes means no file: nothing is changed and no error is set.
	if (atp.resume_data.empty()) return;

	error_code ec;
	int error_pos = 0;
	// The depth limit of 1000 and the token limit of 1000000 bound how much work a damaged file
	// can cause the decoder.
	bdecode_node const rd = bdecode(atp.resume_data, ec, &error_pos, 1000, 1000000);
	if (!ec && rd.type() != bdecode_node::dict_t) ec = errors::not_a_dictionary;

	// Each check runs only while ec is clear, so the first failure is the one reported.
	if (!ec && rd.dict_find_string_value("file-format") != resume_file_tag)
		ec = errors::invalid_file_tag;
	if (!ec)
	{
		string_view const hash = rd.dict_find_string_value("info-hash");
		// Uses the same resume_info_hash the save wrote, taken from the metadata when there is any
		// and otherwise from the given hashes.
		sha1_hash const expected =
		    resume_info_hash(atp.ti ? atp.ti->info_hashes() : atp.info_hashes);
		if (hash.empty())
			ec = errors::missing_info_hash;
		else if (hash.size() != std::size_t(expected.size())
		         || !std::equal(hash.begin(), hash.end(), expected.data()))
			ec = errors::mismatching_info_hash;
	}

	if (ec)
	{
		// The stored error lets the torrent report the rejection, and clearing the bytes keeps
		// them from being read again.
		atp.internal_resume_data_error = ec;
		atp.resume_data.clear();
		atp.resume_data.shrink_to_fit();
		return;
	}

	// A missing or non-integer key gives def.
	auto const get = [&rd](char const* key, std::int64_t def) {
		return rd.dict_find_int_value(key, def);
	};

	atp.total_uploaded = clamp_to(get("total_uploaded", 0), max_byte_total);
	atp.total_downloaded = clamp_to(get("total_downloaded", 0), max_byte_total);
	atp.active_time = int(clamp_to(get("active_time", 0), max_24bit));
	atp.finished_time = int(clamp_to(get("finished_time", 0), max_24bit));
	atp.seeding_time = int(clamp_to(get("seeding_time", 0), max_24bit));
	atp.last_seen_complete = std::time_t(clamp_to(get("last_seen_complete", 0), max_posix_time));
	// The torrent keeps these as seconds of the session clock; the file holds seconds since.
	auto const since_to_time = [&get](char const* key) -> std::time_t {
		// e.g. a stored 30 gives the session time now minus 30, and 65535 gives 0. A result below
		// 1 is raised to 1, so a real time is never read as 0.
		std::int64_t const since = clamp_to(get(key, 0), max_16bit);
		if (since == max_16bit) return 0;
		std::int64_t const t = total_seconds(time_now32().time_since_epoch()) - since;
		return std::time_t(std::max<std::int64_t>(t, 1));
	};
	atp.last_download = since_to_time("last_download");
	atp.last_upload = since_to_time("last_upload");
	// A missing count defaults to 0xffffff (unknown), the value the writer stores for negative
	// counts.
	atp.num_complete = int(clamp_to(get("num_seeds", max_24bit), max_24bit));
	atp.num_incomplete = int(clamp_to(get("num_incomplete", max_24bit), max_24bit));
	atp.num_downloaded = int(clamp_to(get("num_downloaders", max_24bit), max_24bit));
	// A missing key keeps the value already in atp.
	atp.added_time =
	    std::time_t(clamp_to(get("added_time", std::int64_t(atp.added_time)), max_posix_time));
	atp.completed_time = std::time_t(
	    clamp_to(get("completed_time", std::int64_t(atp.completed_time)), max_posix_time));
	// A completion time before the added time is moved up to it; a time of 0 is left alone.
	if (atp.completed_time != 0 && atp.completed_time < atp.added_time)
		atp.completed_time = atp.added_time;

	// Web seeds the torrent has already (its own, or ones given with the parameters) are not
	// added again: otherwise every run would add one more copy of each.
	std::set<std::string> url_seeds, http_seeds;
	if (atp.ti)
		for (auto const& ws : atp.ti->web_seeds())
			(ws.type == web_seed_entry::url_seed ? url_seeds : http_seeds)
			    .insert(web_seed_key(ws.url));
	for (auto const& u : atp.url_seeds) url_seeds.insert(web_seed_key(u));
	for (auto const& u : atp.http_seeds) http_seeds.insert(web_seed_key(u));
	auto const read_seeds = [&rd](char const* key, std::set<std::string>& known,
	                              std::vector<std::string>& out) {
		bdecode_node const urls = rd.dict_find_list(key);
		if (!urls) return;
		for (int i = 0; i < urls.list_size(); ++i)
		{
			string_view const u = urls.list_string_value_at(i);
			// A URL is added only when its key is new, which also drops duplicates within the file
			// itself.
			if (!u.empty() && known.insert(web_seed_key(u)).second) out.emplace_back(u);
		}
	};
	read_seeds("url-list", url_seeds, atp.url_seeds);
	read_seeds("httpseeds", http_seeds, atp.http_seeds);

	// What the library's fast-resume check uses: had and verified pieces, partly downloaded
	// pieces, and the saved peers.
	string_view const pieces = rd.dict_find_string_value("pieces");
	// Both bitfields take the length of the "pieces" string, e.g. 5 bytes give 5 bits; a missing
	// key leaves them empty.
	atp.have_pieces.clear();
	atp.verified_pieces.clear();
	atp.have_pieces.resize(int(pieces.size()), false);
	atp.verified_pieces.resize(int(pieces.size()), false);
	bool any_verified = false;
	for (std::size_t i = 0; i < pieces.size(); ++i)
	{
		piece_index_t const p(static_cast<int>(i));
		if (pieces[i] & 0x01) atp.have_pieces.set_bit(p);
		if (pieces[i] & 0x02)
		{
			atp.verified_pieces.set_bit(p);
			any_verified = true;
		}
	}
	// When no piece is marked verified, the bitfield is emptied rather than kept as all false.
	if (!any_verified) atp.verified_pieces.clear();

	int const bpp = blocks_per_piece_of(atp);
	bdecode_node const unfinished = rd.dict_find_list("unfinished");
	// The masks are used only when the stored blocks per piece equals the one computed here, so
	// each bit maps to the same block offset it was written for.
	if (unfinished && bpp > 0 && get("blocks per piece", -1) == bpp)
	{
		for (int i = 0; i < unfinished.list_size(); ++i)
		{
			bdecode_node const up = unfinished.list_at(i);
			if (up.type() != bdecode_node::dict_t) continue;
			std::int64_t const piece = up.dict_find_int_value("piece", -1);
			string_view const mask = up.dict_find_string_value("bitmask");
			// Indices outside the torrent, missing indices and empty masks are skipped; bpp > 0
			// above guarantees atp.ti is valid here.
			if (piece < 0 || piece >= atp.ti->num_pieces() || mask.empty()) continue;
			bitfield blocks(bpp, false);
			// A mask shorter than bpp / 8 bytes leaves the later blocks unset.
			for (int k = 0; k < bpp && std::size_t(k / 8) < mask.size(); ++k)
				if (std::uint8_t(mask[std::size_t(k / 8)]) & (1u << (k % 8))) blocks.set_bit(k);
			// A piece index that appears twice keeps its later mask.
			atp.unfinished_pieces[piece_index_t(int(piece))] = std::move(blocks);
		}
	}

	// Had pieces and written blocks are believed only of files that are as the save left
	// them and hold the claimed bytes; anything else (data replaced or gone, a file from a
	// save that did not go through the disk) has the torrent check its files.
	if ((!atp.have_pieces.none_set() || !atp.unfinished_pieces.empty())
	    && !claims_hold(rd.dict_find_list("file sizes"), atp))
	{
		// All three claims are dropped together, leaving the torrent to check its files.
		atp.have_pieces.clear();
		atp.verified_pieces.clear();
		atp.unfinished_pieces.clear();
	}

	// Saved endpoints are appended to any peers atp already holds.
	read_endpoints<4, address_v4>(rd.dict_find_string_value("peers"), atp.peers);
	read_endpoints<16, address_v6>(rd.dict_find_string_value("peers6"), atp.peers);
	read_endpoints<4, address_v4>(rd.dict_find_string_value("banned_peers"), atp.banned_peers);
	read_endpoints<16, address_v6>(rd.dict_find_string_value("banned_peers6"), atp.banned_peers);

	// Clearing the bytes on success as well leaves the library nothing more to read from them.
	atp.resume_data.clear();
	atp.resume_data.shrink_to_fit();
#else
	(void)atp;
#endif
}

} // namespace aux
} // namespace libtorrent
