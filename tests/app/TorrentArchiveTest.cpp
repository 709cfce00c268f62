/*
 * Tests the package helpers: FormPackageFilePaths turns a download URL into the torrent, resume
 * and save paths, and UnzipToFolder copies one named torrent out of a zip into a work folder. Each
 * archive is built on the spot with MakeZip inside a TempDir, and the work folder is then
 * inspected with std::filesystem and stat. The cases check that only the exact top-level entry is
 * written and that any refused archive leaves no torrent in either folder. They also check that a
 * symlink already at the destination is replaced rather than written through.
 */
#include "app/core/TorrentArchive.h"

#include "ZipMaker.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace morv::downloader;
using knbt::test::MakeZip;
using knbt::test::ZipEntry;

namespace {

// Shorthand for every path handed to the Qt API, since TempDir paths are std::string.
QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Returns the whole file, or an empty string when it cannot be opened, so a missing file never
// equals any expected non-empty content.
std::string Read(const std::string& path)
{
    QFile file(Q(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

} // namespace

TEST(TorrentArchive, NamesAndPaths)
{
    // The three path fields are compared only when ok is true; refused cases leave them empty.
    struct Case {
        const char* url;
        const char* save;
        bool ok;
        const char* torrent; // in the work folder
        const char* resume;
        const char* saved;
    };
    // The name is the text after the last '/' and must end in exactly lower-case .zip; its stem
    // names the .torrent and .mvbt files in the work folder and a subfolder of the save folder. A
    // trailing '/' on the save folder adds no second separator, so /data/ with Game1.zip gives
    // /data/Game1.
    const Case cases[] = {
        {"http://h/pkg/Game1.zip", "/data/Games", true, "/w/Game1.torrent", "/w/Game1.mvbt", "/data/Games/Game1"},
        {"http://h/pkg/Game1.zip", "/data/", true, "/w/Game1.torrent", "/w/Game1.mvbt", "/data/Game1"},
        // only the suffix is replaced
        {"http://h/Game1.zip.zip", "/s", true, "/w/Game1.zip.torrent", "/w/Game1.zip.mvbt", "/s/Game1.zip"},
        {"no-slash.zip", "/s", false, "", "", ""},
        {"http://h/", "/s", false, "", "", ""},
        {"http://h/Game1.rar", "/s", false, "", "", ""},
        {"http://h/.zip", "/s", false, "", "", ""},
        {"http://h/..zip", "/s", false, "", "", ""},
        {"http://h/get.php?f=Game1.zip", "/s", false, "", "", ""}, // the last "/" gives a query
        {"http://h/a\\..\\b.zip", "/s", false, "", "", ""},
        {"http://h/Game1.ZIP", "/s", false, "", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        PackageFilePaths p;
        QString error;
        // ASSERT stops the loop at the first wrong verdict and prints the returned error.
        ASSERT_EQ(FormPackageFilePaths(k.url, "/w", k.save, &p, &error), k.ok) << error.toStdString();
        if (!k.ok) {
            // Every refusal must come with a reason.
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_EQ(p.torrentPath.toStdString(), k.torrent);
        EXPECT_EQ(p.resumeFile.toStdString(), k.resume);
        EXPECT_EQ(p.savedPath.toStdString(), k.saved);
    }
    PackageFilePaths p;
    QString error;
    // A 300-character stem is refused even though the rest of the URL is well formed.
    EXPECT_FALSE(FormPackageFilePaths("http://h/" + QString(300, u'a') + ".zip", "/w", "/s", &p, &error));
}

TEST(TorrentArchive, OnlyTheExpectedTorrentIsUnpacked)
{
    knbt::test::TempDir dir;
    const std::string work = dir / "work";
    // Beside the wanted entry sit another torrent, a plain file and a same-named torrent in a
    // subfolder; only the top-level exact match may appear.
    MakeZip(dir / "Game1.zip", {{"readme.txt", "hello"},
                                {"Game1.torrent", "d4:infoe"},
                                {"other.torrent", "d5:othere"},
                                {"sub/Game1.torrent", "nested"}});
    QString error;
    ASSERT_TRUE(UnzipToFolder(Q(dir / "Game1.zip"), Q(work), "Game1.torrent", &error)) << error.toStdString();
    EXPECT_EQ(Read(work + "/Game1.torrent"), "d4:infoe");
    EXPECT_FALSE(std::filesystem::exists(work + "/other.torrent"));
    EXPECT_FALSE(std::filesystem::exists(work + "/readme.txt"));
    EXPECT_FALSE(std::filesystem::exists(work + "/sub"));
    // The .part name must not remain after a successful unpack.
    EXPECT_FALSE(std::filesystem::exists(work + "/Game1.torrent.part"));
    struct stat st {};
    ASSERT_EQ(::stat((work + "/Game1.torrent").c_str(), &st), 0);
    // Zip entry times carry no time zone, so the mtime is read back in local time and compared
    // with the 2024-05-17 stamp MakeZip gives every entry; tm_mon counts from zero.
    std::tm t{};
    localtime_r(&st.st_mtime, &t);
    EXPECT_EQ(t.tm_year + 1900, 2024); // the entry's own time
    EXPECT_EQ(t.tm_mon, 4);
    EXPECT_EQ(t.tm_mday, 17);
}

TEST(TorrentArchive, UnsafeOrOversizedArchivesAreRefusedAndWriteNothing)
{
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    // One byte over the limit, so the size alone causes the refusal; the zeros compress to very
    // little inside the archive.
    const std::string bomb(kArchiveMaxTorrentBytes + 1, '\0');
    std::vector<ZipEntry> many;
    // i runs from 0 through kArchiveMaxEntries inclusive, giving one entry more than allowed.
    for (std::uint64_t i = 0; i <= kArchiveMaxEntries; ++i) many.push_back({"f" + std::to_string(i), "x"});
    // Most cases also carry a valid Game1.torrent, so the refusal must come from the bad entry and
    // not from a missing torrent.
    const Case cases[] = {
        {"parent element", {{"../Game1.torrent", "x"}, {"Game1.torrent", "d4:infoe"}}},
        {"parent element inside", {{"a/../../Game1.torrent", "x"}, {"Game1.torrent", "d4:infoe"}}},
        {"backslash parent", {{"..\\Game1.torrent", "x"}, {"Game1.torrent", "d4:infoe"}}},
        {"absolute", {{"/tmp/Game1.torrent", "x"}, {"Game1.torrent", "d4:infoe"}}},
        {"drive", {{"C:\\Game1.torrent", "x"}, {"Game1.torrent", "d4:infoe"}}},
        {"300-byte name", {{std::string(300, 'n'), "x"}, {"Game1.torrent", "d4:infoe"}}},
        // The torrent comes first and is unpacked; the refusal of a later entry takes it away.
        {"parent element after the torrent", {{"Game1.torrent", "d4:infoe"}, {"../evil", "x"}}},
        {"300-byte name after the torrent", {{"Game1.torrent", "d4:infoe"}, {std::string(300, 'n'), "x"}}},
        {"zip bomb", {{"Game1.torrent", bomb}}},
        {"too many entries", many},
        {"no torrent", {{"Game2.torrent", "x"}}},
        {"empty archive", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        knbt::test::TempDir dir;
        const std::string work = dir / "work";
        MakeZip(dir / "Game1.zip", k.entries);
        QString error;
        EXPECT_FALSE(UnzipToFolder(Q(dir / "Game1.zip"), Q(work), "Game1.torrent", &error));
        EXPECT_FALSE(error.isEmpty());
        // The archive's own folder is checked too, to catch a write that escapes the work folder
        // through a parent element.
        EXPECT_FALSE(std::filesystem::exists(work + "/Game1.torrent"));
        EXPECT_FALSE(std::filesystem::exists(dir / "Game1.torrent"));
    }
    knbt::test::TempDir dir;
    // A file that begins like a zip but has no valid structure must also be refused.
    knbt::test::WriteFile(dir / "broken.zip", "PK not really a zip");
    QString error;
    EXPECT_FALSE(UnzipToFolder(Q(dir / "broken.zip"), Q(dir / "work"), "broken.torrent", &error));
}

TEST(TorrentArchive, ALinkAtTheTorrentsPlaceIsReplacedNotFollowed)
{
    knbt::test::TempDir dir;
    const std::string work = dir / "work";
    std::filesystem::create_directory(work);
    knbt::test::WriteFile(dir / "victim", "keep");
    // Both the final name and the .part name point at victim; writing through either link would
    // overwrite its contents.
    std::filesystem::create_symlink(dir / "victim", work + "/Game1.torrent");
    std::filesystem::create_symlink(dir / "victim", work + "/Game1.torrent.part");
    MakeZip(dir / "Game1.zip", {{"Game1.torrent", "d4:infoe"}});
    QString error;
    ASSERT_TRUE(UnzipToFolder(Q(dir / "Game1.zip"), Q(work), "Game1.torrent", &error)) << error.toStdString();
    EXPECT_EQ(Read(dir / "victim"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(work + "/Game1.torrent"));
    EXPECT_EQ(Read(work + "/Game1.torrent"), "d4:infoe");
}

TEST(TorrentArchive, Utf8FlaggedNameMatches)
{
    knbt::test::TempDir dir;
    // The entry name is stored as UTF-8 bytes with the UTF-8 flag set and must match the same name
    // passed as a QString.
    MakeZip(dir / "a.zip", {{"\xE6\x96\x87\xE4\xBB\xB6.torrent", "d4:infoe", true}});
    QString error;
    EXPECT_TRUE(UnzipToFolder(Q(dir / "a.zip"), Q(dir / "work"), QString::fromUtf16(u"文件.torrent"), &error))
        << error.toStdString();
}
