/*
 * Tests two helpers of the engine's torrent-file code against files written into a temporary
 * folder: load_bencoded_file, which reads a bencoded file into an entry and a lazily decoded node,
 * and RenameRootFolder, which renames the top folder of a parsed torrent. The first test fixes
 * which outcomes give true (a missing file, a valid one, undecodable or empty content, a file of
 * exactly the size limit) and which give false (one byte over the limit, a folder). The second
 * checks the renamed paths, the kept original list and the single-file case.
 */
#include "engine/TorrentFiles.h"

#include <gtest/gtest.h>

#include <set>
#include <unistd.h>

#include "support/MakeTorrent.h"
#include "support/TempDir.h"

using knbt::test::TempDir;

TEST(TorrentFiles, LoadBencodedFile)
{
    TempDir dir;
    namespace lt = libtorrent;

    // Absent: true, outputs untouched.
    lt::entry e(42);
    knbt::LazyBencoded lazy;
    // A missing file returns true and leaves e at 42, so a true result alone does not mean that
    // anything was decoded.
    EXPECT_TRUE(knbt::load_bencoded_file(dir / "missing", &e, &lazy));
    EXPECT_EQ(e.type(), lt::entry::int_t);
    EXPECT_EQ(e.integer(), 42);

    // Valid: both outputs decoded; the lazy node stays usable after the call.
    knbt::test::WriteFile(dir / "ok", "d4:name5:hello3:numi7ee");
    EXPECT_TRUE(knbt::load_bencoded_file(dir / "ok", &e, &lazy));
    EXPECT_EQ(e["name"].string(), "hello");
    ASSERT_EQ(lazy.node.type(), lt::bdecode_node::dict_t);
    EXPECT_EQ(lazy.node.dict_find_int_value("num"), 7);
    // Both outputs may be null; the file is still read and the call still returns true.
    EXPECT_TRUE(knbt::load_bencoded_file(dir / "ok", nullptr, nullptr));

    // Garbage and empty files are read: true, with nothing decoded.
    for (const std::string& bytes : {std::string("not bencoded at all"), std::string()}) {
        knbt::test::WriteFile(dir / "garbage", bytes);
        lt::entry g(1);
        knbt::LazyBencoded gl;
        EXPECT_TRUE(knbt::load_bencoded_file(dir / "garbage", &g, &gl));
        // Unlike the missing case, a file that was read resets the entry to undefined rather than
        // leaving it at 1, even though nothing in it decoded.
        EXPECT_EQ(g.type(), lt::entry::undefined_t);
        EXPECT_NE(gl.node.type(), lt::bdecode_node::dict_t);
    }

    // The size limit: 8,000,000 bytes are read, one more is refused.
    const std::string big = dir / "big";
    knbt::test::WriteFile(big, "");
    // truncate grows the empty file to exactly kMaxBencodedFileSize zero bytes, which do not
    // decode; true here shows that the limit is inclusive and that a decode failure is not a read
    // failure.
    ASSERT_EQ(::truncate(big.c_str(), knbt::kMaxBencodedFileSize), 0);
    EXPECT_TRUE(knbt::load_bencoded_file(big, &e, nullptr));
    ASSERT_EQ(::truncate(big.c_str(), knbt::kMaxBencodedFileSize + 1), 0);
    // One byte past the limit, the read is refused and the call returns false.
    EXPECT_FALSE(knbt::load_bencoded_file(big, &e, nullptr));

    // Present but unreadable as a file.
    EXPECT_FALSE(knbt::load_bencoded_file(dir.path(), &e, nullptr));
}

TEST(TorrentFiles, RenameRootFolder)
{
    TempDir dir;
    namespace lt = libtorrent;
    // MakeTorrent returns the bencoded torrent as a string, parsed in place below with from_span;
    // its root folder orig holds one file at the top and one in a nested folder.
    const std::string multi = knbt::test::MakeTorrent(dir.path(), "orig", {{"a.txt", "aaa"}, {"sub/b.txt", "bbbb"}});
    lt::torrent_info ti(multi, lt::from_span);

    // Collects the paths into a set, so the comparisons do not depend on file order.
    auto paths = [](const lt::file_storage& files) {
        std::set<std::string> out;
        for (const auto i : files.file_range()) out.insert(files.file_path(i));
        return out;
    };
    const std::set<std::string> before{"orig/a.txt", "orig/sub/b.txt"};
    const std::set<std::string> after{"\u65B0\u540D/a.txt", "\u65B0\u540D/sub/b.txt"};

    // An empty name is refused, and the paths stay as they were.
    EXPECT_FALSE(knbt::RenameRootFolder(ti, ""));
    EXPECT_EQ(paths(ti.files()), before);
    EXPECT_TRUE(knbt::RenameRootFolder(ti, "orig")) << "same name: nothing to do";
    EXPECT_EQ(paths(ti.files()), before);

    // Only the root component changes; the nested sub folder keeps its place, and the non-ASCII
    // name appears in the paths exactly as it was passed.
    EXPECT_TRUE(knbt::RenameRootFolder(ti, "\u65B0\u540D"));
    EXPECT_EQ(paths(ti.files()), after);
    EXPECT_EQ(paths(ti.orig_files()), before) << "the original list is kept";

    // For this torrent, built with an empty root name, the rename replaces the whole path of its
    // only file.
    const std::string single = knbt::test::MakeTorrent(dir / "s", "", {{"one.bin", "xyz"}});
    lt::torrent_info st(single, lt::from_span);
    EXPECT_TRUE(knbt::RenameRootFolder(st, "renamed.bin"));
    EXPECT_EQ(st.files().file_path(lt::file_index_t{0}), "renamed.bin");
}
