// The resume-file reader on outside bytes. A file that is a dictionary gets the torrent's own tag
// and info-hash written in first, so that the fuzzer reaches the values behind the checks; the
// values read must fit the torrent.
#include "FuzzCheck.h"
#include "btcore/resume_file.hpp"

#include "libtorrent/add_torrent_params.hpp"
#include "libtorrent/bdecode.hpp"
#include "libtorrent/bencode.hpp"
#include "libtorrent/create_torrent.hpp"
#include "libtorrent/entry.hpp"
#include "libtorrent/torrent_info.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lt = libtorrent;

namespace {

// 5 pieces of 32 KiB (2 blocks each), the last one short.
std::shared_ptr<const lt::torrent_info> Torrent()
{
    static const std::shared_ptr<const lt::torrent_info> ti = [] {
        lt::file_storage fs;
        fs.add_file("pack/a.bin", 4 * 32768 + 1000);
        lt::create_torrent ct(fs, 32768, lt::create_torrent::v1_only);
        for (int i = 0; i < ct.num_pieces(); ++i)
            ct.set_hash(lt::piece_index_t(i), lt::sha1_hash("01234567890123456789"));
        std::vector<char> bytes;
        lt::bencode(std::back_inserter(bytes), ct.generate());
        return std::make_shared<const lt::torrent_info>(bytes, lt::from_span);
    }();
    return ti;
}

// The input with its tag and info-hash replaced, when it decodes to a dictionary.
std::vector<char> WithTorrentKeys(const char* data, std::size_t size)
{
    lt::error_code ec;
    const lt::bdecode_node n = lt::bdecode({data, static_cast<std::ptrdiff_t>(size)}, ec, nullptr, 100, 100000);
    if (ec || n.type() != lt::bdecode_node::dict_t) return {data, data + size};
    lt::entry e(n);
    e["file-format"] = lt::aux::resume_file_tag;
    e["info-hash"] = Torrent()->info_hashes().v1.to_string();
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), e);
    return out;
}

} // namespace

// The engine hands the file's bytes to the library as the torrent's resume data (a field the
// library marks deprecated).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 20) return 0;
    const auto ti = Torrent();
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(*ti);
    // The first byte chooses between the bytes as they stand and the keys written in.
    const bool raw = size > 0 && (data[0] & 1) != 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    atp.resume_data = raw ? std::vector<char>(bytes, bytes + size) : WithTorrentKeys(bytes, size);
    lt::aux::read_resume_file(atp);

    FUZZ_CHECK(atp.resume_data.empty());
    if (atp.internal_resume_data_error) {
        FUZZ_CHECK(atp.have_pieces.empty() && atp.unfinished_pieces.empty());
        return 0;
    }
    const int blocksPerPiece = ti->piece_length() / 16384;
    for (const auto& [piece, blocks] : atp.unfinished_pieces) {
        FUZZ_CHECK(piece >= lt::piece_index_t(0) && piece < lt::piece_index_t(ti->num_pieces()));
        FUZZ_CHECK(blocks.size() == blocksPerPiece);
    }
    FUZZ_CHECK(atp.verified_pieces.empty() || atp.verified_pieces.size() == atp.have_pieces.size());
    FUZZ_CHECK(atp.active_time >= 0 && atp.finished_time >= 0 && atp.seeding_time >= 0);
    // -1: unknown.
    FUZZ_CHECK(atp.num_complete >= -1 && atp.num_incomplete >= -1 && atp.num_downloaded >= -1);
    return 0;
}
#pragma GCC diagnostic pop
