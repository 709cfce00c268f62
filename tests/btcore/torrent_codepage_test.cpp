/*
 * Tests how a torrent's text encoding is worked out from the top-level "codepage" and "encoding"
 * keys, and how names are converted to UTF-8 or ANSI. renamed_torrent builds a two-file torrent
 * and replaces its name and path bytes with text encoded by encode(), then reloads it so the
 * conversion runs at load. write_to_disk feeds that torrent's pieces from the original files to
 * show where the data lands. Further cases check UTF-8 keys, undecodable bytes, ".." elements and
 * the escaped paths sent to a web seed.
 */
#include "btcore/torrent_codepage.hpp"

#include <gtest/gtest.h>

#include "common/TextConvert.h"
#include "libtorrent/bdecode.hpp"
#include "libtorrent/bencode.hpp"
#include "libtorrent/entry.hpp"
#include "swarm.hpp"

namespace lt = libtorrent;
using namespace knbt::test;

namespace {

std::string encode(std::string const& utf8, char const* codeset)
{
    std::string out;
    // A failed conversion is reported with the codeset's name, and whatever is in `out` is still
    // returned.
    EXPECT_TRUE(knbt::ConvertCodeSet(utf8, "UTF-8", codeset, out)) << codeset;
    return out;
}

// The entry is bencoded and decoded again, so torrent_codepage receives a bdecode_node the way it
// would from a file. The default 7 is what the table below expects whenever nothing is recognized.
int codepage_of(lt::entry const& e, int def = 7)
{
    std::vector<char> buf;
    lt::bencode(std::back_inserter(buf), e);
    lt::error_code ec;
    lt::bdecode_node const n = lt::bdecode(buf, ec);
    EXPECT_FALSE(ec);
    return lt::aux::torrent_codepage(n, def);
}

TEST(TorrentCodepage, DeclaredCodepageAndEncodingNames)
{
    struct Case {
        char const* what;
        lt::entry::integer_type codepage;
        // Keeps "no codepage key" apart from a codepage of 0.
        bool has_codepage;
        char const* encoding;
        int expected;
    };
    // From these cases: an integer codepage wins over "encoding" except -2, which counts as
    // absent; only the low 32 bits are used, so 2^32+1251 gives 1251. Names match without regard
    // to case. A "cp" or "windows-" prefix is read as digits after optional blanks, stopping at
    // the first non-digit, so "CP866x" gives 866. A zero or a missing number gives the default.
    Case const cases[] = {
        {"codepage", 936, true, nullptr, 936},
        {"codepage wins", 936, true, "BIG5", 936},
        {"codepage 0 means ANSI", 0, true, "BIG5", 0},
        {"codepage -1", -1, true, "GBK", -1},
        {"codepage -2 is absent", -2, true, "GBK", 936},
        {"low 32 bits", (lt::entry::integer_type(1) << 32) + 1251, true, nullptr, 1251},
        {"unknown number kept", 12345, true, nullptr, 12345},
        {"UTF-8", 0, false, "utf-8", 65001},
        {"UTF8", 0, false, "UtF8", 65001},
        {"ANSI", 0, false, "ansi", 0},
        {"BIG5", 0, false, "big5", 950},
        {"Korean", 0, false, "KOREAN", 949},
        {"UHC", 0, false, "uhc", 949},
        {"Chinese", 0, false, "Chinese", 936},
        {"gb2312", 0, false, "gb2312", 936},
        {"GBK", 0, false, "GBK", 936},
        {"Japanese", 0, false, "japanese", 932},
        {"Shift-JIS", 0, false, "shift-jis", 932},
        {"cp prefix", 0, false, "cp1251", 1251},
        {"Windows- prefix", 0, false, "windows-1251", 1251},
        {"blanks before the number", 0, false, "CP 1252", 1252},
        {"text after the digits", 0, false, "CP866x", 866},
        {"CP0", 0, false, "CP0", 7},
        {"CP alone", 0, false, "CPx", 7},
        {"Windows- and a letter", 0, false, "Windows-a", 7},
        {"two characters", 0, false, "cp", 7},
        {"unknown name", 0, false, "KOI8-R", 7},
        {"nothing", 0, false, nullptr, 7},
    };
    for (auto const& c : cases) {
        lt::entry e(lt::entry::dictionary_t);
        if (c.has_codepage) e["codepage"] = c.codepage;
        if (c.encoding) e["encoding"] = c.encoding;
        EXPECT_EQ(codepage_of(e), c.expected) << c.what;
    }

    lt::entry wrong_type(lt::entry::dictionary_t);
    wrong_type["codepage"] = "936";
    wrong_type["encoding"] = "BIG5";
    // The string codepage is skipped, so the BIG5 encoding decides, giving 950.
    EXPECT_EQ(codepage_of(wrong_type), 950) << "a codepage that is not an integer is absent";
}

TEST(TorrentCodepage, Iequals)
{
    EXPECT_TRUE(lt::aux::iequals("GBK", "gbk"));
    EXPECT_FALSE(lt::aux::iequals("GBK", "GBK2"));
    // Two empty strings compare unequal.
    EXPECT_FALSE(lt::aux::iequals("", ""));
    EXPECT_FALSE(lt::aux::iequals("a", ""));
}

TEST(TorrentCodepage, TextConversions)
{
    std::string const chinese = "中文名字";
    EXPECT_EQ(lt::aux::torrent_text_to_utf8(encode(chinese, "GBK"), 936), chinese);
    EXPECT_EQ(lt::aux::torrent_text_to_utf8(encode(chinese, "BIG5"), 950), chinese);
    EXPECT_EQ(lt::aux::torrent_text_to_utf8(encode("Привет", "CP1251"), 1251), "Привет");
    EXPECT_EQ(lt::aux::torrent_text_to_utf8(encode("日本語", "CP932"), 932), "日本語");
    // UTF-8 text marked as such stays as it is, even when it is not valid.
    EXPECT_EQ(lt::aux::torrent_text_to_utf8("\xff"
                                            "abc",
                                            65001),
              "\xff"
              "abc");
    // ASCII is the same through every conversion.
    for (int cp : {0, -1, 936, 950, 1251, 932, 65001, 12345})
        EXPECT_EQ(lt::aux::torrent_text_to_utf8("plain-name_1.bin", cp), "plain-name_1.bin") << cp;

    // 0 and -1 leave the text to the ANSI step; a code page that iconv lacks falls back to
    // the OEM one (the locale's codeset here): bytes invalid there become U+FFFD.
    std::string out = "untouched";
    // For code page 0, for empty input and for a code page iconv lacks, the result is 0 and `out`
    // stays as it was.
    EXPECT_EQ(lt::aux::codepage_to_ansi("abc", 0, out, -1), 0);
    EXPECT_EQ(lt::aux::codepage_to_ansi("", 936, out, -1), 0);
    EXPECT_EQ(lt::aux::codepage_to_ansi("abc", 12345, out, -1), 0);
    EXPECT_EQ(out, "untouched");
    // One character of input gives 1, so the result counts characters, not bytes.
    EXPECT_EQ(lt::aux::codepage_to_ansi(encode("中", "GBK"), 936, out, -1), 1);
    // An unknown code page passes plain ASCII through to ANSI unchanged.
    EXPECT_EQ(lt::aux::torrent_text_to_ansi("abc", 12345), "abc");
    EXPECT_EQ(lt::aux::torrent_text_to_utf8("a\xff", 12345), "a\xEF\xBF\xBD");
    // -1 stops at the first zero byte; a length takes that many bytes.
    std::string const with_zero("ab\0cd", 5);
    EXPECT_EQ(lt::aux::codepage_to_ansi(with_zero, 1251, out, -1), 2);
    // A length of 3 converts only "abc" and overwrites `out`.
    EXPECT_EQ(lt::aux::codepage_to_ansi("abcd", 1251, out, 3), 3);
    EXPECT_EQ(out, "abc");
}

// ---- torrents written in a code page ----

struct NamedTorrent {
    std::shared_ptr<lt::torrent_info> ti;
    TempDir data;
};

// A two-file torrent made with ASCII names, whose name and path elements are then replaced
// by the given raw bytes and whose top-level dictionary gets `extra` keys.
std::shared_ptr<lt::torrent_info> renamed_torrent(TempDir const& data, std::string const& name,
                                                  std::vector<std::vector<std::string>> const& paths,
                                                  std::function<void(lt::entry&)> const& extra)
{
    // Two files of 20000 and 9000 bytes with 16384-byte pieces: 29000 bytes in two pieces, the
    // second 12616 long. Only names change later, so the piece hashes still match the files under
    // `data`.
    auto const base = make_torrent(data.path(), {{"t/a.bin", 20000}, {"t/b.bin", 9000}}, 16384);
    lt::entry e = torrent_entry(*base);
    e["info"]["name"] = name;
    auto& files = e["info"]["files"].list();
    // `paths` needs an entry for each of the two files, since it is indexed without a check.
    for (std::size_t i = 0; i < files.size(); ++i) {
        lt::entry::list_type elements;
        for (auto const& p : paths[i]) elements.emplace_back(p);
        files[i]["path"] = elements;
    }
    // Runs after the renaming, so `extra` can add top-level keys or override the new info keys.
    if (extra) extra(e);
    // Parsing the rewritten bytes is what runs the code-page conversion on the names.
    return load_torrent(e);
}

// Adds the torrent to a session, writes its pieces with add_piece() from the data under
// `data`/t/, and returns when every piece is on disk.
void write_to_disk(std::shared_ptr<lt::torrent_info> const& ti, TempDir const& data, std::string const& save)
{
    auto s = make_session();
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = save;
    lt::torrent_handle h = s->add_torrent(p);
    // Pieces are taken only once the torrent has looked at its (missing) files.
    ASSERT_TRUE(
        WaitUntil([&] { return h.status().state == lt::torrent_status::downloading; }, std::chrono::seconds(30)));
    // Concatenating the files in torrent order gives the byte stream that the pieces cut.
    std::string const all = ReadFile(data / "t/a.bin") + ReadFile(data / "t/b.bin");
    int const pl = ti->piece_length();
    for (lt::piece_index_t i(0); i < ti->end_piece(); ++i) {
        auto const off = std::size_t(static_cast<int>(i)) * std::size_t(pl);
        // piece_size makes the last piece shorter: piece 1 starts at 16384 and takes 12616 bytes.
        std::string const piece = all.substr(off, std::size_t(ti->piece_size(i)));
        h.add_piece(i, std::vector<char>(piece.begin(), piece.end()));
    }
    ASSERT_TRUE(wait_for_finished(*s, h, std::chrono::seconds(10))) << h.status().errc.message();
    // Finished can come before the writes reach the files, so this wait lets the caller read them
    // right away.
    ASSERT_TRUE(wait_for_blocks_written(*s, h));
}

TEST(TorrentCodepage, TorrentsInCodePagesLoadAndLandOnDiskUnderUtf8Names)
{
    struct Case {
        char const* what;
        char const* codeset;
        std::string name, dir, file;
        std::function<void(lt::entry&)> declare;
    };
    // Each helper returns a callback that sets the top-level key, used as renamed_torrent's
    // `extra`.
    auto encoding = [](char const* value) { return [value](lt::entry& e) { e["encoding"] = value; }; };
    auto codepage = [](int value) { return [value](lt::entry& e) { e["codepage"] = value; }; };
    Case const cases[] = {
        {"GBK by encoding", "GBK", "中文游戏", "数据", "文件.bin", encoding("GBK")},
        {"GBK by codepage", "GBK", "中文游戏", "数据", "文件.bin", codepage(936)},
        {"BIG5 by encoding", "BIG5", "繁體中文", "資料", "檔案.bin", encoding("BIG5")},
        {"BIG5 by codepage", "BIG5", "繁體中文", "資料", "檔案.bin", codepage(950)},
        {"CP1251 by encoding", "CP1251", "Игра", "Данные", "файл.bin", encoding("windows-1251")},
        {"CP1251 by codepage", "CP1251", "Игра", "Данные", "файл.bin", codepage(1251)},
        {"Shift-JIS by encoding", "CP932", "日本語ゲーム", "データ", "ファイル.bin", encoding("Shift-JIS")},
        {"Shift-JIS by codepage", "CP932", "日本語ゲーム", "データ", "ファイル.bin", codepage(932)},
        {"GBK trail byte 0x5C stays one name", "GBK", "乗車券", "乗", "乗.bin", encoding("GBK")},
        // Without a declaration the text is ANSI (the locale's codeset, UTF-8 here).
        {"UTF-8 without declaration", "UTF-8", "名字", "目录", "文件.bin", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data, save;
        // The first file gets a directory and a file element, and the second only the file
        // element, all in the case's codeset.
        auto const ti = renamed_torrent(
            data, encode(c.name, c.codeset),
            {{encode(c.dir, c.codeset), encode(c.file, c.codeset)}, {encode(c.file, c.codeset)}}, c.declare);
        // After loading, the name and every path element are UTF-8 again.
        EXPECT_EQ(ti->name(), c.name);
        EXPECT_EQ(ti->files().file_path(lt::file_index_t(0)), c.name + "/" + c.dir + "/" + c.file);
        EXPECT_EQ(ti->files().file_path(lt::file_index_t(1)), c.name + "/" + c.file);
        write_to_disk(ti, data, save.path());
        // The data is found on disk under the UTF-8 path.
        EXPECT_TRUE(ReadFile(save / (c.name + "/" + c.dir + "/" + c.file)) == ReadFile(data / "t/a.bin"));
        EXPECT_TRUE(ReadFile(save / (c.name + "/" + c.file)) == ReadFile(data / "t/b.bin"));
    }
}

TEST(TorrentCodepage, Utf8KeysWinAndInfoKeysAreIgnored)
{
    TempDir data;
    auto const ti = renamed_torrent(data, encode("中文", "GBK"), {{"a"}, {"b"}}, [](lt::entry& e) {
        e["encoding"] = "GBK";
        e["info"]["name.utf-8"] = "名字-utf8";
        lt::entry::list_type p;
        p.emplace_back("路径-utf8");
        e["info"]["files"].list()[0]["path.utf-8"] = p;
    });
    // name.utf-8 takes precedence over the GBK name that "encoding" would convert.
    EXPECT_EQ(ti->name(), "名字-utf8");
    EXPECT_EQ(ti->files().file_path(lt::file_index_t(0)), "名字-utf8/路径-utf8");
    // The second file has no path.utf-8, so its converted path "b" is used under the UTF-8 name.
    EXPECT_EQ(ti->files().file_path(lt::file_index_t(1)), "名字-utf8/b");

    // "encoding" inside the info dictionary is not consulted: the GBK bytes are read as
    // ANSI (UTF-8 here) and come out with replacement characters.
    TempDir data2;
    auto const ignored = renamed_torrent(data2, encode("中", "GBK"), {{"a"}, {"b"}},
                                         [](lt::entry& e) { e["info"]["encoding"] = "GBK"; });
    EXPECT_NE(ignored->name(), "中");
    EXPECT_NE(ignored->name().find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(TorrentCodepage, UndecodableAndUnknownTextStillLoads)
{
    // Invalid in the declared code page, undeclared GBK in a UTF-8 locale, and a code page
    // that the system lacks: all load, with U+FFFD where bytes made no sense.
    struct Case {
        char const* what;
        std::string name;
        std::function<void(lt::entry&)> declare;
    };
    Case const cases[] = {
        {"invalid GBK", std::string("ok\x81\x20", 4), [](lt::entry& e) { e["encoding"] = "GBK"; }},
        {"undeclared GBK", encode("中文", "GBK"), nullptr},
        {"unknown code page", encode("中文", "GBK"), [](lt::entry& e) { e["codepage"] = 12345; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        auto const ti = renamed_torrent(data, c.name, {{"a"}, {"b"}}, c.declare);
        // Bad bytes do not make the torrent invalid.
        EXPECT_TRUE(ti->is_valid());
        EXPECT_NE(ti->name().find("\xEF\xBF\xBD"), std::string::npos) << ti->name();
    }
}

TEST(TorrentCodepage, ConvertedElementsCannotLeaveTheSaveFolder)
{
    TempDir data, save;
    // Both the name and the path elements are "..", and the last element is a single element that
    // contains slashes.
    auto const ti = renamed_torrent(data, "..", {{"..", "..", "x.bin"}, {"a/../../y.bin"}},
                                    [](lt::entry& e) { e["encoding"] = "GBK"; });
    for (lt::file_index_t i(0); i < ti->files().end_file(); ++i) {
        std::string const path = ti->files().file_path(i);
        EXPECT_NE(path.front(), '/') << path;
        // Each path is split on '/' and checked so that no element is ".."; the last element runs
        // to the end of the string.
        std::size_t start = 0;
        for (;;) {
            auto const end = path.find('/', start);
            EXPECT_NE(path.substr(start, end - start), "..") << path;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
}

TEST(TorrentCodepage, WebSeedsAreAskedForTheEscapedAnsiBytesOfTheNames)
{
    // The ANSI code page is the locale's codeset (UTF-8 here), so the request carries the
    // escaped UTF-8 bytes and the server finds the files under their real names.
    TempDir dl;
    LocalHttpServer server;
    // The files are written into the server's root, so the server answers the web-seed requests
    // with their content.
    auto const ti = make_torrent(server.Root(), {{"中文/数据 1.bin", 30000}, {"中文/b.bin", 5000}}, 16384);
    ASSERT_TRUE(download_from_web_seed(ti, dl.path(), server));
    bool asked = false;
    for (auto const& r : server.Requests())
        if (r.Path() == "/中文/数据 1.bin") {
            asked = true;
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.target, "/%e4%b8%ad%e6%96%87/%e6%95%b0%e6%8d%ae%201.bin");
        }
    EXPECT_TRUE(asked);
    // The downloaded file matches the one the server served.
    EXPECT_TRUE(ReadFile(dl / "中文/数据 1.bin") == ReadFile(server.FilePath("中文/数据 1.bin")));
}

} // anonymous namespace
