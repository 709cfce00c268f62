#include "btcore/resume_file.hpp"

#include <gtest/gtest.h>

#include <set>

#include "btcore/library_texts.hpp"
#include "common/TextConvert.h"
#include "libtorrent/add_torrent_params.hpp"
#include "libtorrent/bdecode.hpp"
#include "libtorrent/bencode.hpp"
#include "libtorrent/entry.hpp"
#include "libtorrent/error_code.hpp"
#include "swarm.hpp"

namespace lt = libtorrent;
using namespace knbt_test;

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// The engine hands the file's bytes to the library as the torrent's resume data.
void set_resume_data(lt::add_torrent_params& p, std::string const& bytes)
{
	p.resume_data.assign(bytes.begin(), bytes.end());
}
lt::error_code resume_error(lt::add_torrent_params const& p)
{
	return p.internal_resume_data_error;
}
#pragma GCC diagnostic pop

std::u16string wide(std::string const& s)
{
	return knbt::Utf8ToWide(s);
}

std::string bencoded(lt::entry const& e)
{
	std::string out;
	lt::bencode(std::back_inserter(out), e);
	return out;
}

// The parsed file; keeps its bytes alive.
struct ResumeFile
{
	std::string bytes;
	lt::bdecode_node root;

	explicit ResumeFile(std::string b) : bytes(std::move(b))
	{
		lt::error_code ec;
		root = lt::bdecode(bytes, ec);
		EXPECT_FALSE(ec) << ec.message();
	}
	std::set<std::string> keys() const
	{
		std::set<std::string> out;
		for (int i = 0; i < root.dict_size(); ++i)
			out.insert(std::string(root.dict_at(i).first));
		return out;
	}
	std::string str(char const* key) const { return std::string(root.dict_find_string_value(key)); }
	std::int64_t num(char const* key) const { return root.dict_find_int_value(key, -999); }
};

std::set<std::string> const always_keys = {
	"file-format", "file-version", "knbt-version", "total_uploaded", "total_downloaded",
	"active_time", "finished_time", "seeding_time", "last_seen_complete", "num_seeds",
	"num_incomplete", "num_downloaders", "added_time", "completed_time", "last_scrape",
	"last_download", "last_upload", "info-hash", "blocks per piece", "pieces", "peers",
	"banned_peers", "peers6", "banned_peers6",
};

std::set<std::string> with(std::set<std::string> s, std::initializer_list<char const*> more)
{
	for (auto const* k : more) s.insert(k);
	return s;
}

std::string endpoint_bytes(char const* ip, int port)
{
	lt::aux::resume_file_info info;
	lt::add_torrent_params atp;
	atp.peers.emplace_back(lt::make_address(ip), std::uint16_t(port));
	lt::entry e;
	lt::aux::write_resume_file_entry(atp, info, e);
	auto const a = lt::make_address(ip);
	return a.is_v4() ? e["peers"].string() : e["peers6"].string();
}

// A seed of a small torrent on loopback.
struct Seed
{
	TempDir data;
	std::shared_ptr<lt::torrent_info> ti;
	std::unique_ptr<lt::session> session = make_session();
	lt::torrent_handle handle;

	explicit Seed(int piece_length = 32768)
	{
		ti = make_torrent(data.path(), {{"r/a.bin", 200000}, {"r/b.bin", 180000}}, piece_length);
		lt::add_torrent_params p;
		p.ti = ti;
		p.save_path = data.path();
		handle = session->add_torrent(p);
		EXPECT_TRUE(wait_until([&] { return handle.status().is_seeding; }));
	}
};

// Asks for a save and waits for the file; the torrent writes it on the network thread.
std::string save_and_read(lt::torrent_handle const& h, std::string const& path)
{
	::unlink(path.c_str());
	h.save_resume_data();
	EXPECT_TRUE(wait_until([&] { return file_exists(path); })) << path;
	return read_file(path);
}

bool same_files(std::string const& a, std::string const& b)
{
	return read_file(a + "/r/a.bin") == read_file(b + "/r/a.bin")
		&& read_file(a + "/r/b.bin") == read_file(b + "/r/b.bin");
}

TEST(ResumeFile, PartialDownloadContinuesWithoutDownloadingHadPiecesAgain)
{
	Seed seed;
	TempDir dl;
	std::string const path = dl / "state/deeper/resume.knbt"; // folders do not exist yet
	int const n = seed.ti->num_pieces();
	int const had = n / 2;
	std::int64_t had_bytes = 0;
	for (lt::piece_index_t i(0); i < lt::piece_index_t(had); ++i) had_bytes += seed.ti->piece_size(i);

	{
		auto s = make_session();
		lt::add_torrent_params p;
		p.ti = seed.ti;
		p.save_path = dl.path();
		p.resume_file_path = wide(path);
		p.piece_priorities.assign(std::size_t(n), lt::dont_download);
		for (int i = 0; i < had; ++i) p.piece_priorities[std::size_t(i)] = lt::default_priority;
		lt::torrent_handle h = s->add_torrent(p);
		h.connect_peer(listen_endpoint(*seed.session));
		ASSERT_TRUE(wait_for_finished(*s, h));

		ResumeFile const f(save_and_read(h, path));
		EXPECT_EQ(f.keys(), with(always_keys, {"unfinished"}));
		EXPECT_EQ(f.root.dict_find_list("unfinished").list_size(), 0);
		std::string const expected_pieces = std::string(std::size_t(had), '\x01')
			+ std::string(std::size_t(n - had), '\0');
		EXPECT_EQ(f.str("pieces"), expected_pieces);
		EXPECT_EQ(f.str("peers"), endpoint_bytes("127.0.0.1", seed.session->listen_port()));

		// No alert tells of the save.
		bool saved_alert = false;
		wait_for_alert(*s, [](lt::alert const*) { return true; }, std::chrono::seconds(1)
			, [&](lt::alert const* a) { saved_alert |= lt::alert_cast<lt::save_resume_data_alert>(a) != nullptr; });
		EXPECT_FALSE(saved_alert);
	}

	auto s = make_session();
	lt::add_torrent_params p;
	p.ti = seed.ti;
	p.save_path = dl.path();
	p.resume_file_path = wide(path);
	set_resume_data(p, read_file(path));
	lt::torrent_handle h = s->add_torrent(p);
	bool rejected = false, checked_files = false;
	ASSERT_TRUE(wait_until([&] {
		std::vector<lt::alert*> alerts;
		s->pop_alerts(&alerts);
		for (auto const* a : alerts)
		{
			rejected |= lt::alert_cast<lt::fastresume_rejected_alert>(a) != nullptr;
			if (auto const* sc = lt::alert_cast<lt::state_changed_alert>(a))
				checked_files |= sc->state == lt::torrent_status::checking_files;
		}
		auto const st = h.status();
		return st.state == lt::torrent_status::downloading && st.num_pieces == had;
	}));
	EXPECT_FALSE(rejected);
	EXPECT_FALSE(checked_files);

	h.connect_peer(listen_endpoint(*seed.session));
	ASSERT_TRUE(wait_until([&] { return h.status().is_seeding; }));
	EXPECT_EQ(h.status().total_payload_download, seed.ti->total_size() - had_bytes);
	EXPECT_TRUE(same_files(seed.data.path(), dl.path()));
}

TEST(ResumeFile, RejectedFilesMakeTheTorrentCheckItsFiles)
{
	Seed seed;
	std::string const hash = seed.ti->info_hashes().v1.to_string();
	auto valid = [&] {
		lt::entry e(lt::entry::dictionary_t);
		e["file-format"] = lt::aux::resume_file_tag;
		e["info-hash"] = hash;
		e["blocks per piece"] = seed.ti->piece_length() / 16384;
		e["pieces"] = std::string(std::size_t(seed.ti->num_pieces()), '\x01');
		return e;
	};
	struct Case { char const* what; std::string bytes; std::string error; };
	std::vector<Case> cases;
	cases.push_back({"accepted", bencoded(valid()), ""});
	{ auto e = valid(); e["file-format"] = "libtorrent resume file";
	  cases.push_back({"library's tag", bencoded(e), "invalid file format tag"}); }
	{ auto e = valid(); e["file-format"] = 1;
	  cases.push_back({"tag of the wrong type", bencoded(e), "invalid file format tag"}); }
	{ auto e = valid(); e.dict().erase("file-format");
	  cases.push_back({"no tag", bencoded(e), "invalid file format tag"}); }
	{ auto e = valid(); e.dict().erase("info-hash");
	  cases.push_back({"no info-hash", bencoded(e), "missing info-hash"}); }
	{ auto e = valid(); e["info-hash"] = 7;
	  cases.push_back({"info-hash of the wrong type", bencoded(e), "missing info-hash"}); }
	{ auto e = valid(); e["info-hash"] = std::string(20, 'x');
	  cases.push_back({"another torrent", bencoded(e), "mismatching info-hash"}); }
	std::string const good = bencoded(valid());
	cases.push_back({"truncated", good.substr(0, good.size() / 2), "*"});
	cases.push_back({"not bencoded", "this is no resume file", "*"});
	cases.push_back({"a list", "li1ei2ee", "*"});
	std::string many = "l";
	for (int i = 0; i < 1000001; ++i) many += "i0e";
	cases.push_back({"too many items", many + "e", "*"});
	cases.push_back({"too deep", std::string(1001, 'l') + std::string(1001, 'e'), "*"});

	for (auto const& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto s = make_session();
		lt::add_torrent_params p;
		p.ti = seed.ti;
		p.save_path = seed.data.path();
		set_resume_data(p, c.bytes);
		lt::torrent_handle h = s->add_torrent(p);
		std::string error;
		bool checked_files = false;
		ASSERT_TRUE(wait_until([&] {
			std::vector<lt::alert*> alerts;
			s->pop_alerts(&alerts);
			for (auto const* a : alerts)
			{
				if (auto const* r = lt::alert_cast<lt::fastresume_rejected_alert>(a))
					error = r->error.message();
				if (auto const* sc = lt::alert_cast<lt::state_changed_alert>(a))
					checked_files |= sc->state == lt::torrent_status::checking_files;
			}
			return h.status().is_seeding;
		}));
		if (c.error.empty())
		{
			EXPECT_EQ(error, "");
			EXPECT_FALSE(checked_files);
		}
		else
		{
			if (c.error != "*") { EXPECT_EQ(error, c.error); }
			else { EXPECT_NE(error, ""); }
			EXPECT_TRUE(checked_files);
		}
	}
}

lt::torrent_handle add_seeding(lt::session& s, std::shared_ptr<lt::torrent_info> const& ti
	, std::string const& save_path, std::string const& resume_path
	, std::vector<std::string> const& url_seeds = {})
{
	lt::add_torrent_params p;
	p.ti = ti;
	p.save_path = save_path;
	p.resume_file_path = wide(resume_path);
	p.url_seeds = url_seeds;
	lt::torrent_handle h = s.add_torrent(p);
	EXPECT_TRUE(wait_until([&] { return h.status().is_seeding; }));
	return h;
}

TEST(ResumeFile, KeySetOfASeedAndOfATorrentWithWebSeeds)
{
	TempDir data, state;
	auto const plain = make_torrent(data / "1", {{"r/a.bin", 70000}}, 16384 * 4);
	auto const webseeded = make_torrent(data / "2", {{"w/a.bin", 50000}}, 16384);
	auto const quiet = make_torrent(data / "3", {{"q/a.bin", 1000}}, 16384);
	std::string const url = "http://127.0.0.1:9/files/";
	auto s = make_session();
	lt::torrent_handle const q = add_seeding(*s, quiet, data / "3", "");
	lt::torrent_handle const a = add_seeding(*s, plain, data / "1", state / "plain.knbt");
	lt::torrent_handle const w = add_seeding(*s, webseeded, data / "2", state / "web.knbt", {url});

	// Saves run in order on the network thread: once the later files are there, the save of
	// the torrent without a resume path is done too, and it wrote nothing.
	q.save_resume_data();
	ResumeFile const fa(save_and_read(a, state / "plain.knbt"));
	ResumeFile const fw(save_and_read(w, state / "web.knbt"));
	bool any_save_alert = false;
	wait_for_alert(*s, [](lt::alert const*) { return false; }, std::chrono::seconds(1)
		, [&](lt::alert const* al) {
			any_save_alert |= lt::alert_cast<lt::save_resume_data_alert>(al) != nullptr
				|| lt::alert_cast<lt::save_resume_data_failed_alert>(al) != nullptr; });
	EXPECT_FALSE(any_save_alert);

	EXPECT_EQ(fa.keys(), always_keys);
	EXPECT_EQ(fa.str("file-format"), "knbt resume file");
	EXPECT_EQ(fa.num("file-version"), 1);
	EXPECT_EQ(fa.str("knbt-version"), "3.6.0.1");
	EXPECT_EQ(fa.str("info-hash"), plain->info_hashes().v1.to_string());
	EXPECT_EQ(fa.num("blocks per piece"), 4);
	EXPECT_EQ(fa.str("pieces"), std::string(std::size_t(plain->num_pieces()), '\x01'));
	EXPECT_EQ(fa.num("num_seeds"), 16777215);
	EXPECT_EQ(fa.num("last_scrape"), 65535);
	EXPECT_EQ(fa.str("peers"), "");

	EXPECT_EQ(fw.keys(), with(always_keys, {"url-list", "httpseeds"}));
	auto const urls = fw.root.dict_find_list("url-list");
	ASSERT_EQ(urls.list_size(), 1);
	EXPECT_EQ(urls.list_string_value_at(0), url);
	EXPECT_EQ(fw.root.dict_find_list("httpseeds").list_size(), 0);
}

TEST(ResumeFile, BannedAndIPv6PeersAreKeptAcrossARun)
{
	TempDir data, state;
	auto const ti = make_torrent(data.path(), {{"r/a.bin", 40000}}, 16384);
	std::string const peers = endpoint_bytes("127.0.0.2", 7000);
	std::string const peers6 = endpoint_bytes("2001:db8::1", 7001);
	std::string const banned = endpoint_bytes("127.0.0.3", 7002);
	std::string const banned6 = endpoint_bytes("2001:db8::2", 7003);
	ASSERT_EQ(peers6.size(), 18u);

	lt::entry e(lt::entry::dictionary_t);
	e["file-format"] = lt::aux::resume_file_tag;
	e["info-hash"] = ti->info_hashes().v1.to_string();
	e["blocks per piece"] = 1;
	e["pieces"] = std::string(std::size_t(ti->num_pieces()), '\x01');
	e["peers"] = peers;
	e["peers6"] = peers6;
	e["banned_peers"] = banned;
	e["banned_peers6"] = banned6;
	e["added_time"] = 2000;
	e["completed_time"] = 1000; // earlier than added: read back as added
	e["url-list"] = lt::entry::list_type{lt::entry("http://127.0.0.1:9/a/"), lt::entry("")};

	auto s = make_session();
	lt::add_torrent_params p;
	p.ti = ti;
	p.save_path = data.path();
	p.resume_file_path = wide(state / "peers.knbt");
	p.flags |= lt::torrent_flags::paused;
	p.flags &= ~lt::torrent_flags::auto_managed;
	set_resume_data(p, bencoded(e));
	lt::torrent_handle h = s->add_torrent(p);
	ASSERT_TRUE(wait_until([&] { return h.status().is_seeding; }));

	ResumeFile const f(save_and_read(h, state / "peers.knbt"));
	EXPECT_EQ(f.keys(), with(always_keys, {"url-list", "httpseeds"}));
	EXPECT_EQ(f.str("peers"), peers);
	EXPECT_EQ(f.str("peers6"), peers6);
	EXPECT_EQ(f.str("banned_peers"), banned);
	EXPECT_EQ(f.str("banned_peers6"), banned6);
	EXPECT_EQ(f.num("added_time"), 2000);
	EXPECT_EQ(f.num("completed_time"), 2000);
	auto const urls = f.root.dict_find_list("url-list");
	ASSERT_EQ(urls.list_size(), 1);
	EXPECT_EQ(urls.list_string_value_at(0), "http://127.0.0.1:9/a/");
}

TEST(ResumeFile, BitmaskLayoutAndPeerRule)
{
	struct Case { int bpp; std::vector<int> blocks; std::string mask; };
	Case const cases[] = {
		{16, {0, 9, 15}, std::string("\x01\x82", 2)},
		{4, {0, 3}, std::string("\x09", 1)},
		{1, {0}, std::string("\x01", 1)},
		{32, {31}, std::string("\0\0\0\x80", 4)},
	};
	for (auto const& c : cases)
	{
		lt::add_torrent_params atp;
		lt::bitfield b(c.bpp, false);
		for (int k : c.blocks) b.set_bit(k);
		atp.unfinished_pieces[lt::piece_index_t(3)] = b;
		atp.unfinished_pieces[lt::piece_index_t(5)] = lt::bitfield(c.bpp, false); // nothing finished
		lt::aux::resume_file_info info;
		info.blocks_per_piece = c.bpp;
		info.num_pieces = 8;
		lt::entry e;
		lt::aux::write_resume_file_entry(atp, info, e);
		auto const& list = e["unfinished"].list();
		ASSERT_EQ(list.size(), 1u) << c.bpp;
		EXPECT_EQ(list.front().dict().at("piece").integer(), 3);
		EXPECT_EQ(list.front().dict().at("bitmask").string(), c.mask) << c.bpp;
	}

	EXPECT_EQ(lt::aux::resume_peer_fail_limit(3), 3);
	EXPECT_EQ(lt::aux::resume_peer_fail_limit(100), 31);
	EXPECT_TRUE(lt::aux::keep_resume_peer(true, 2, 3));
	EXPECT_FALSE(lt::aux::keep_resume_peer(true, 3, 3));
	EXPECT_FALSE(lt::aux::keep_resume_peer(false, 0, 3));
}

TEST(ResumeFile, ReaderDefaultsAndUnfinishedPieces)
{
	TempDir data;
	auto const ti = make_torrent(data.path(), {{"r/a.bin", 100000}}, 16384 * 2);
	lt::entry e(lt::entry::dictionary_t);
	e["file-format"] = lt::aux::resume_file_tag;
	e["info-hash"] = ti->info_hashes().v1.to_string();
	e["blocks per piece"] = 2;
	e["pieces"] = std::string("\x01\x00\x03", 3);
	lt::entry piece(lt::entry::dictionary_t);
	piece["piece"] = 1;
	piece["bitmask"] = std::string("\x02", 1);
	e["unfinished"] = lt::entry::list_type{piece};
	e["total_uploaded"] = "not a number";

	lt::add_torrent_params atp;
	atp.ti = ti;
	atp.added_time = 1234;
	set_resume_data(atp, bencoded(e));
	lt::aux::read_resume_file(atp);
	EXPECT_FALSE(resume_error(atp));
	EXPECT_EQ(atp.num_complete, 16777215);
	EXPECT_EQ(atp.num_incomplete, 16777215);
	EXPECT_EQ(atp.total_uploaded, 0);
	EXPECT_EQ(atp.added_time, 1234);
	EXPECT_TRUE(atp.have_pieces.get_bit(lt::piece_index_t(0)));
	EXPECT_FALSE(atp.have_pieces.get_bit(lt::piece_index_t(1)));
	EXPECT_TRUE(atp.verified_pieces.get_bit(lt::piece_index_t(2)));
	ASSERT_EQ(atp.unfinished_pieces.count(lt::piece_index_t(1)), 1u);
	auto const& blocks = atp.unfinished_pieces[lt::piece_index_t(1)];
	EXPECT_FALSE(blocks.get_bit(0));
	EXPECT_TRUE(blocks.get_bit(1));
}

TEST(ResumeFile, WritingReplacesTheFileWholeOrLeavesItAlone)
{
	TempDir dir;
	std::string const path = dir / "a/b/file.knbt";
	lt::entry e(lt::entry::dictionary_t);
	e["x"] = 1;
	EXPECT_TRUE(lt::aux::save_bencoded_file(wide(path), e));
	EXPECT_EQ(read_file(path), "d1:xi1ee");
	e["x"] = 2;
	EXPECT_TRUE(lt::aux::save_bencoded_file(wide(path), e));
	EXPECT_EQ(read_file(path), "d1:xi2ee");

	// A folder in the way: nothing written, the old file stays, no temporary left behind.
	::mkdir((dir / "blocked").c_str(), 0700);
	write_file(dir / "blocked/old", "old");
	EXPECT_FALSE(lt::aux::save_bencoded_file(wide(dir / "blocked"), e));
	EXPECT_EQ(read_file(dir / "blocked/old"), "old");
	std::string const listing = dir.path();
	EXPECT_EQ(std::system(("test $(ls -A '" + listing + "' | wc -l) -eq 2").c_str()), 0);
	EXPECT_EQ(std::system(("test $(ls -A '" + listing + "/a/b' | wc -l) -eq 1").c_str()), 0);

	EXPECT_EQ(lt::aux::directory_of_path(u"/x/y/z.knbt"), u"/x/y/");
	EXPECT_EQ(lt::aux::directory_of_path(u"z.knbt"), u"");
}

} // anonymous namespace
