/*
 * Tests the engine's Torrent class. It checks that a load from a file or buffer happens at most
 * once, and that missing, empty, undecodable, oversized or non-dictionary input is refused. A file
 * of exactly kMaxTorrentFileSize bytes is accepted, and the parsed torrent_info outlives the
 * object after Release. Torrents are built with MakeTorrent, written to a temporary folder and
 * passed as UTF-16 paths; every object is made with new and ended only through Release.
 */
#include "engine/Torrent.h"
#include "common/TextConvert.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/MakeTorrent.h"
#include "support/TempDir.h"

using knbt::Torrent;
using knbt::test::TempDir;

namespace {

// LoadFromFile takes UTF-16 paths, so each test path goes through the library's own UTF-8
// conversion.
std::u16string Wide(const std::string& s)
{
    return knbt::Utf8ToWide(s);
}

// Pads a torrent with an extra top-level key so its file is exactly `size` bytes.
std::string PadTo(std::string torrent, std::size_t size)
{
    torrent.pop_back(); // the closing 'e' of the top dictionary
    // The appended key is 3:zzz, then len's digits, ':', len bytes of p and the closing 'e'; only
    // the digit count is unknown, so it is left out of fixed.
    const std::size_t fixed = torrent.size() + std::string("3:zzz").size() + 1 /*':'*/ + 1 /*'e'*/;
    // len's own digit count changes the total, so each count is tried until len written out has
    // that many digits; example: a 100-byte torrent without its 'e' and size 200 give fixed 107,
    // digits 1 gives len 92 (two digits, no), digits 2 gives len 91, and 100+5+2+1+91+1 = 200.
    for (std::size_t digits = 1; digits < 12; ++digits) {
        const std::size_t len = size - fixed - digits;
        if (std::to_string(len).size() == digits)
            return torrent + "3:zzz" + std::to_string(len) + ":" + std::string(len, 'p') + "e";
    }
    // When no digit count matches, an empty string is returned, which the caller's size assertion
    // then rejects.
    return {};
}

// A Torrent that sets a caller's flag when it is destroyed, so a test can see that Release ran the
// destructor; the flag must outlive the object.
class CountingTorrent : public Torrent {
public:
    explicit CountingTorrent(bool* destroyed) : destroyed_(destroyed) {}

protected:
    ~CountingTorrent() override { *destroyed_ = true; }

private:
    bool* destroyed_;
};

} // namespace

TEST(Torrent, LoadsOnceAndGivesItsName)
{
    TempDir dir;
    knbt::test::WriteFile(dir / "a.torrent",
                          knbt::test::MakeTorrent(dir / "data", "\u6E38\u620F", {{"x.bin", "123"}, {"y.bin", "4"}}));
    knbt::test::WriteFile(dir / "b.torrent", knbt::test::MakeTorrent(dir / "data2", "other", {{"z", "5"}}));

    auto* t = new Torrent;
    // LoadFromFile returns 1 on success and 0 on refusal; every test passes 0 as its second
    // argument.
    EXPECT_EQ(t->LoadFromFile(Wide(dir / "a.torrent").c_str(), 0), 1);
    EXPECT_EQ(std::u16string(t->GetName()), u"\u6E38\u620F");
    EXPECT_EQ(t->LoadFromFile(Wide(dir / "b.torrent").c_str(), 0), 0) << "a second load is refused";
    EXPECT_EQ(t->Info()->name(), "\u6E38\u620F") << "and the first stays";
    t->Release();
}

TEST(Torrent, RefusesBadFiles)
{
    TempDir dir;
    knbt::test::WriteFile(dir / "empty.torrent", "");
    knbt::test::WriteFile(dir / "garbage.torrent", "d4:info");
    knbt::test::WriteFile(dir / "huge.torrent", "");
    ASSERT_EQ(::truncate((dir / "huge.torrent").c_str(), knbt::kMaxTorrentFileSize + 1), 0);

    // The empty name gives a path to the temporary folder itself, not to a file.
    for (const char* name : {"missing.torrent", "empty.torrent", "garbage.torrent", "huge.torrent", ""}) {
        auto* t = new Torrent;
        EXPECT_EQ(t->LoadFromFile(Wide(dir / name).c_str(), 0), 0) << name;
        // A refused load leaves Info() empty.
        EXPECT_FALSE(t->Info()) << name;
        t->Release();
    }
    auto* t = new Torrent;
    EXPECT_EQ(t->LoadFromFile(nullptr, 0), 0);
    EXPECT_EQ(t->LoadFromBuffer(nullptr, 10, 0), 0);
    // i42e decodes, but to an integer and not a dictionary, so the load is refused.
    EXPECT_EQ(t->LoadFromBuffer("i42e", 4, 0), 0);
    t->Release();
}

TEST(Torrent, AcceptsExactlyFiftyMebibytes)
{
    TempDir dir;
    // Pads a valid torrent to exactly the limit, so the boundary case is a loadable torrent and
    // not just a file of that size.
    const std::string padded =
        PadTo(knbt::test::MakeTorrent(dir / "data", "big", {{"f", "data"}}), knbt::kMaxTorrentFileSize);
    ASSERT_EQ(padded.size(), static_cast<std::size_t>(knbt::kMaxTorrentFileSize));
    knbt::test::WriteFile(dir / "limit.torrent", padded);

    auto* t = new Torrent;
    EXPECT_EQ(t->LoadFromFile(Wide(dir / "limit.torrent").c_str(), 0), 1);
    EXPECT_EQ(std::u16string(t->GetName()), u"big");
    t->Release();
}

TEST(Torrent, ReleaseKeepsTheSharedParsedFile)
{
    TempDir dir;
    const std::string bytes = knbt::test::MakeTorrent(dir / "data", "kept", {{"f", "data"}});
    bool destroyed = false;
    auto* t = new CountingTorrent(&destroyed);
    ASSERT_EQ(t->LoadFromBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()), 0), 1);
    // held shares ownership of the parsed torrent_info with t.
    std::shared_ptr<libtorrent::torrent_info> held = t->Info();
    t->Release();
    EXPECT_TRUE(destroyed);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->name(), "kept");
    // After the destructor ran, the test's copy is the only owner left, so the object gave up its
    // reference and the parsed data survived it.
    EXPECT_EQ(held.use_count(), 1);
}
