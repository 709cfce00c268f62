/*
 * Tests the parser of the server's configuration text, which holds a file count and ";"-separated
 * address lists, and ApplyServerConfig, which copies the parsed result into the file list and the
 * settings. ParseServerConfigText returns a ServerConfig whose list slots are optional, so an
 * unset slot means the old value is kept, and Text prints such a slot as "<unchanged>". Further
 * tests cover reading the file from disk with its size limit, single key lookups with their status
 * codes, the local path of the downloaded configuration, and CompareVersion on dotted version
 * strings.
 */
#include "app/core/ServerConfig.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using namespace morv::downloader;

namespace {

// Mapping an unset slot to "<unchanged>" lets each expectation name a kept slot in the same string
// comparison.
std::string Text(const std::optional<QString>& entry)
{
    return entry ? entry->toStdString() : std::string("<unchanged>");
}

} // namespace

TEST(ServerConfig, ShippedLayoutGivesCountsAndBothLists)
{
    const std::string text = "FileCount=3;\r\nDownLoaderVersion=1.0.0.34308;\r\nDownLoaderUrl=http://h/new.exe;\r\n"
                             "CurUrl=http://h/a;http://h/b;http://h/c;\r\n"
                             "BackupUrl=x;y;z;\r\n"
                             "TorrentUrl=http://h/t/a.zip;http://h/t/b.zip;http://h/t/c.zip;\r\n";
    const ServerConfig c = ParseServerConfigText(text);
    EXPECT_TRUE(c.countFound);
    EXPECT_EQ(c.itemCount, 3u);
    EXPECT_EQ(c.fileCount, 3u);
    EXPECT_TRUE(c.errors.isEmpty());
    EXPECT_EQ(Text(c.curUrl[1]), "http://h/b");
    EXPECT_EQ(Text(c.torrentUrl[2]), "http://h/t/c.zip");
    // Slot 3 lies past the count of three, so the parse leaves it unset.
    EXPECT_EQ(Text(c.torrentUrl[3]), "<unchanged>");

    DownloadFileList files;
    DownloadSettings settings;
    // Slot 5 is filled before applying; ApplyServerConfig writes only the slots the parse filled,
    // so it survives.
    files.CurUrl[5] = "kept";
    ApplyServerConfig(c, files, settings);
    EXPECT_EQ(files.fileCount, 3u);
    EXPECT_EQ(settings.fileCount, 3u);
    EXPECT_EQ(files.TorrentUrl[0].toStdString(), "http://h/t/a.zip");
    EXPECT_EQ(files.CurUrl[5].toStdString(), "kept");
}

TEST(ServerConfig, CountItemCases)
{
    struct Case {
        const char* text;
        bool found;
        std::uint32_t items;
        std::uint32_t files;
    };
    // As these rows show, the count is read from the first "=" to the first ";" whatever the key
    // is called: 1 to 7 are taken as they are; 0 gives item count 0 but file count 1; 8 or more,
    // negative and overflowing counts fall back to 1; " 2xyz" gives 2. Without a usable "=" and
    // ";" the count is not found, the file count stays 1, and an error is recorded.
    const Case cases[] = {
        {"N=0;\nCurUrl=a;\nTorrentUrl=b;\n", true, 0, 1},
        {"N=7;\nCurUrl=a;\nTorrentUrl=b;\n", true, 7, 7},
        {"N=8;\nCurUrl=a;\nTorrentUrl=b;\n", true, 1, 1},
        {"N=9;\nCurUrl=a;\nTorrentUrl=b;\n", true, 1, 1},
        {"N=-2;\nCurUrl=a;\nTorrentUrl=b;\n", true, 1, 1},
        {"N= 2xyz;\nCurUrl=a;b;\nTorrentUrl=c;d;\n", true, 2, 2},
        // far too long for any integer type: not wrapped into a small count
        {"N=99999999999999999999999999999999999999;\nCurUrl=a;\n", true, 1, 1},
        {"N=-99999999999999999999999999999999999999;\nCurUrl=a;\n", true, 1, 1},
        {"N=4294967298;\nCurUrl=a;\n", true, 1, 1},
        {"no separators at all\n", false, 0, 1},
        {"=3;\nCurUrl=a;\n", false, 0, 1},    // "=" at offset 0
        {";N=3\nCurUrl=a;\n", false, 0, 1},   // ";" at offset 0
        {"N=2\nx;CurUrl=a;b;\n", true, 2, 2}, // the count runs to the first ";"
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        const ServerConfig c = ParseServerConfigText(k.text);
        EXPECT_EQ(c.countFound, k.found);
        if (k.found) {
            EXPECT_EQ(c.itemCount, k.items);
            EXPECT_EQ(c.fileCount, k.files);
        } else {
            EXPECT_TRUE(c.errors.contains("The count of file is error!"));
        }
    }
}

TEST(ServerConfig, ListCases)
{
    struct Case {
        const char* text;
        const char* entry0;
        const char* entry1;
        const char* entry2;
    };
    const Case cases[] = {
        // fewer items than the count: the rest stay
        {"N=3;\nTorrentUrl=a;b;\n", "a", "b", "<unchanged>"},
        // an empty item between two others
        {"N=3;\nTorrentUrl=a;;c;\n", "a", "", "c"},
        // a list that begins with ";" gives nothing
        {"N=3;\nTorrentUrl=;a;b;\n", "<unchanged>", "<unchanged>", "<unchanged>"},
        // text after the last ";" is ignored
        {"N=2;\nTorrentUrl=a;b;\r\n", "a", "b", "<unchanged>"},
        // the last line without a line end is a format error
        {"N=2;\nTorrentUrl=a;b;", "<unchanged>", "<unchanged>", "<unchanged>"},
        // a count of 0 takes nothing
        {"N=0;\nTorrentUrl=a;b;\n", "<unchanged>", "<unchanged>", "<unchanged>"},
        // the count is missing: nothing is taken
        {"TorrentUrl a b\n", "<unchanged>", "<unchanged>", "<unchanged>"},
    };
    // Only the first three slots are checked, enough to see kept, empty and filled slots side by
    // side.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        const ServerConfig c = ParseServerConfigText(k.text);
        EXPECT_EQ(Text(c.torrentUrl[0]), k.entry0);
        EXPECT_EQ(Text(c.torrentUrl[1]), k.entry1);
        EXPECT_EQ(Text(c.torrentUrl[2]), k.entry2);
    }
    // The error texts are compared character for character, so they must not be reworded.
    EXPECT_TRUE(ParseServerConfigText("N=2;\nTorrentUrl=a;b;")
                    .errors.contains("The format 0f TorrentUrl in the file is error!"));
    // A well-formed TorrentUrl line with no CurUrl line still records the CurUrl format error.
    EXPECT_TRUE(
        ParseServerConfigText("N=2;\nTorrentUrl=a;b;\n").errors.contains("The format 0f CurUrl in the file is error!"));
}

TEST(ServerConfig, ItemOf260CharactersIsRefusedNotCut)
{
    // 259 characters is the longest item accepted; one of 260 leaves its slot unset and records an
    // error instead of being cut.
    const std::string ok(259, 'a');
    const std::string tooLong(260, 'b');
    const std::string text = "N=3;\nTorrentUrl=" + ok + ";" + tooLong + ";c;\n";
    const ServerConfig c = ParseServerConfigText(text);
    EXPECT_EQ(Text(c.torrentUrl[0]), ok);
    EXPECT_EQ(Text(c.torrentUrl[1]), "<unchanged>");
    EXPECT_EQ(Text(c.torrentUrl[2]), "c"); // later items keep their places
    EXPECT_FALSE(c.errors.isEmpty());
}

TEST(ServerConfig, OnlyTheFirst1024BytesAndTheTextBeforeAZeroAreRead)
{
    knbt::test::TempDir dir;
    // Padding the head with blanks to exactly 1024 bytes puts the TorrentUrl line past the read
    // limit, so the parse never sees it.
    const std::string head = "N=1;\nCurUrl=a;\n";
    knbt::test::WriteFile(dir / "long.ini", head + std::string(1024 - head.size(), ' ') + "TorrentUrl=t;\n");
    std::string text;
    ASSERT_TRUE(ReadServerConfigText(dir / "long.ini", &text));
    EXPECT_EQ(text.size(), 1024u);
    EXPECT_EQ(Text(ParseServerConfigText(text).torrentUrl[0]), "<unchanged>");

    // The explicit length 30 keeps the zero byte inside the string; reading stops at that zero and
    // drops the TorrentUrl line after it.
    knbt::test::WriteFile(dir / "zero.ini", std::string("N=1;\nCurUrl=a;\n\0TorrentUrl=t;\n", 30));
    ASSERT_TRUE(ReadServerConfigText(dir / "zero.ini", &text));
    EXPECT_EQ(text, "N=1;\nCurUrl=a;\n");
    EXPECT_FALSE(ReadServerConfigText(dir / "missing.ini", &text));
}

TEST(ServerConfig, SingleValues)
{
    // Values are taken between "=" and ";" without trimming, so " 1.2.3" keeps its blank, while
    // the blank before "=" does not stop the key from matching.
    const std::string text = "N=1;\nDownLoaderVersion = 1.2.3;\nDownLoaderUrl=http://h/x.exe;\n";
    std::string value;
    EXPECT_EQ(FindConfigValue(text, "DownLoaderVersion", kConfigVersionLimit, &value), ConfigValueStatus::Ok);
    EXPECT_EQ(value, " 1.2.3");
    EXPECT_EQ(FindConfigValue(text, "DownLoaderUrl", kConfigUpdateUrlLimit, &value), ConfigValueStatus::Ok);
    EXPECT_EQ(value, "http://h/x.exe");
    EXPECT_EQ(FindConfigValue("N=1;", "DownLoaderVersion", 63, &value), ConfigValueStatus::NoKey);
    EXPECT_EQ(FindConfigValue("DownLoaderVersion", "DownLoaderVersion", 63, &value), ConfigValueStatus::NoEquals);
    EXPECT_EQ(FindConfigValue("DownLoaderVersion=1.2", "DownLoaderVersion", 63, &value),
              ConfigValueStatus::NoSemicolon);
    // Sixty-four digits exceed the limit of 63 and give TooLong.
    EXPECT_EQ(FindConfigValue("DownLoaderVersion=" + std::string(64, '1') + ";", "DownLoaderVersion", 63, &value),
              ConfigValueStatus::TooLong);
}

TEST(ServerConfig, LocalPathIsTheAddressLastElementInTheGivenFolder)
{
    // The folder is joined with the part after the last '/' or '\\'; an address ending in '/' or
    // in ".." gives an empty path.
    EXPECT_EQ(ServerConfigLocalPath("/w", "http://h/VekoDownloader/config/Info.ini"), "/w/Info.ini");
    EXPECT_EQ(ServerConfigLocalPath("/w", "http://h/a/"), "");
    EXPECT_EQ(ServerConfigLocalPath("/w", "http://h/a/.."), "");
    EXPECT_EQ(ServerConfigLocalPath("/w", "http://h/a\\b.ini"), "/w/b.ini");
}

TEST(CompareVersion, Cases)
{
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int expected;
    };
    // Rows show that parts are compared in order until one differs, giving 1 or -1; leading zeros
    // do not matter, and a part too large for an int decides the result as INT_MAX or -INT_MAX
    // instead of wrapping.
    const Case cases[] = {
        {u"1.0.0.34308", u"1.0.0.34308", 0},
        {u"1.0.0.34309", u"1.0.0.34308", 1},
        {u"1.0.0.34307", u"1.0.0.34308", -1},
        {u"1.0.1.0", u"1.0.0.34308", 1},
        {u"2.0.0.0", u"1.0.0.34308", 1},
        {u"1.5", u"1.4.9", 1},     // the last step compares 5 with the 4 of "4.9"
        {u"34308", u"1.0.0.1", 0}, // no "." in the first text: equal
        {u"", u"1.0", 0},
        {u" 1.+2", u"1.2", 0}, // blanks and a sign before the digits
        {u"1.x", u"1.0", 0},   // no digits count as 0
        {u"1.0.0.99999999999999999999999", u"1.0.0.99999999999999999999998", INT_MAX},
        {u"1.0.0.99999999999999999999998", u"1.0.0.99999999999999999999999", -INT_MAX},
        {u"1.0.0.4294967297", u"1.0.0.1", INT_MAX}, // not wrapped to 0
        {u"1.0.0.1", u"1.0.0.4294967297", -INT_MAX},
        {u"1.0.0.000000000000000000000000001", u"1.0.0.1", 0},
        {u"1.2", u".5", 1}, // b's "." at offset 0: its part stays empty (0)
    };
    for (const Case& k : cases) {
        // Both texts go into the trace as UTF-8, so a failing row can be told apart.
        SCOPED_TRACE(QString::fromUtf16(k.a).toStdString() + " vs " + QString::fromUtf16(k.b).toStdString());
        EXPECT_EQ(CompareVersion(QStringView(k.a), QStringView(k.b)), k.expected);
    }
}
