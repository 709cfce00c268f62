// The top-folder name a torrent is added with (add_torrent_params::root_folder_name).
#include "swarm.hpp"

#include <gtest/gtest.h>

#include "btcore/root_folder.hpp"
#include "libtorrent/add_torrent_params.hpp"

using namespace knbt::test;

namespace {

std::vector<std::string> paths(lt::file_storage const& fs)
{
    std::vector<std::string> out;
    for (auto const i : fs.file_range()) out.push_back(fs.file_path(i));
    return out;
}

} // namespace

// Once the metadata is there, every file lies under the new name, data included; the caller's
// torrent_info is not touched.
TEST(RootFolder, AddedNameRenamesTheTopFolderOnItsOwnCopy)
{
    TempDir data, save;
    auto const ti = make_torrent(data.path(), {{"orig/a.bin", 30000}, {"orig/sub/b.bin", 20000}}, 16384);
    // The seed's data under the new name, so a check finds it complete.
    WriteFile(save / "renamed/a.bin", ReadFile(data / "orig/a.bin"));
    WriteFile(save / "renamed/sub/b.bin", ReadFile(data / "orig/sub/b.bin"));

    auto s = make_session();
    lt::add_torrent_params p;
    p.ti = ti;
    p.save_path = save.path();
    p.root_folder_name = "renamed";
    lt::torrent_handle const h = s->add_torrent(p);
    ASSERT_TRUE(wait_for_finished(*s, h));

    EXPECT_EQ(paths(h.torrent_file()->files()), (std::vector<std::string>{"renamed/a.bin", "renamed/sub/b.bin"}));
    EXPECT_EQ(paths(ti->files()), (std::vector<std::string>{"orig/a.bin", "orig/sub/b.bin"}));
    EXPECT_FALSE(FileExists(save / "orig"));
}

TEST(RootFolder, RenameRules)
{
    TempDir data;
    auto multi = make_torrent(data.path(), {{"orig/a.bin", 1000}, {"orig/b.bin", 1000}}, 16384);
    EXPECT_FALSE(lt::aux::rename_root_folder(*multi, ""));
    EXPECT_TRUE(lt::aux::rename_root_folder(*multi, "orig")) << "the same name changes nothing";
    EXPECT_EQ(paths(multi->files()), (std::vector<std::string>{"orig/a.bin", "orig/b.bin"}));
    auto single = make_torrent(data / "s", {{"one.bin", 1000}}, 16384);
    EXPECT_TRUE(lt::aux::rename_root_folder(*single, "two.bin"));
    EXPECT_EQ(paths(single->files()), std::vector<std::string>{"two.bin"});
}
