/*
 * Tests the INI lookup that finds a value by section and key in an in-memory text, the position
 * finder under it, and the embedded shipped text with its package-size parser. Each parameterized
 * case runs ReadIniValue into a 64-byte buffer filled with 'Z' beforehand, so the checks can see
 * the value or default that was copied as well as the zeroing of the rest of the buffer. Direct
 * tests cover FindIniEntry's six offsets, cutting a value to the buffer, and leaving the buffer
 * untouched when no default is given. The embedded tests load the resource with
 * LoadResourceToMemory and check the values that ReadEmbeddedIniValue returns.
 */
#include "res/IniDefaults.h"
#include "res/IniReader.h"
#include "res/Resource.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>
#include <vector>

namespace morv::downloader {
namespace {

// One row of the table below; when found is false the expected buffer holds the default "DEF" and
// value is not used.
struct Lookup {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    bool found;
    std::string value; // the value when found
};

// Test names show the case name rather than the raw bytes of the case.
void PrintTo(const Lookup& c, std::ostream* os)
{
    *os << c.name;
}

class IniLookup : public ::testing::TestWithParam<Lookup> {};

TEST_P(IniLookup, FindsWhatThePrefixRulesSay)
{
    const Lookup& c = GetParam();
    // The 'Z' fill makes any byte the reader did not write show up in the zero check at the end of
    // the test.
    char buffer[64];
    std::memset(buffer, 'Z', sizeof(buffer));
    // The last argument is the INI text itself; "DEF" is the default copied in when the key is not
    // found.
    const int found = ReadIniValue(c.section, c.key, buffer, sizeof(buffer), "DEF", c.text.c_str());
    // ReadIniValue returns 1 when the key was found and 0 when it fell back to the default.
    EXPECT_EQ(found, c.found ? 1 : 0);
    EXPECT_EQ(std::string(buffer), c.found ? c.value : std::string("DEF"));
    // The rest of the buffer is zeroed whichever text was copied.
    for (std::size_t i = std::strlen(buffer); i < sizeof(buffer); ++i) ASSERT_EQ(buffer[i], 0) << "at " << i;
}

// Prefix cases as traced here: asked "ProductName" in "[General]\r\nProduct=x\r\nProductName=y",
// the shorter text key "Product" matches first and gives "x"; a header "[Gen]" matches section
// "General", but "[GeneralX]" does not, and "[]" matches any section.
const Lookup kLookups[] = {
    {"TitleIsNotTakenForName", "[General]\r\nProductName=a\r\nProductTitle=b", "General", "ProductTitle", true, "b"},
    {"ShorterTextKeyMatches", "[General]\r\nProduct=x\r\nProductName=y", "General", "ProductName", true, "x"},
    {"LowerCaseHeaderDoesNotMatch", "[general]\r\nProductName=a", "General", "ProductName", false, ""},
    {"EmptyHeaderMatchesAnySection", "[]\r\nProductName=a", "General", "ProductName", true, "a"},
    {"ShorterHeaderMatches", "[Gen]\r\nKey=v", "General", "Key", true, "v"},
    {"LongerHeaderDoesNotMatch", "[GeneralX]\r\nKey=v", "General", "Key", false, ""},
    {"SpacesAroundEqualsBelongToKey", "[General]\r\nProductName = a", "General", "ProductName", false, ""},
    {"FirstOfTwoOccurrences", "[General]\r\nKey=1\r\nKey=2", "General", "Key", true, "1"},
    {"KeyBeforeFirstHeader", "Key=0\r\n[General]\r\nOther=1", "General", "Key", false, ""},
    {"KeyInAnotherSection", "[General]\r\nA=1\r\n[Other]\r\nKey=2", "General", "Key", false, ""},
    {"SectionThatReturns", "[General]\r\nA=1\r\n[Other]\r\nKey=2\r\n[General]\r\nKey=3", "General", "Key", true, "3"},
    {"HeaderWithoutBracketSwallowsText", "[Other\r\n[General]\r\nKey=v", "General", "Key", false, ""},
    {"MatchingHeaderWithoutBracketAtEnd", "[General", "General", "Key", false, ""},
    {"NonMatchingHeaderWithoutBracketAtEnd", "[General]\r\nA=1\r\n[Oth", "General", "Key", false, ""},
    {"CommentAndEqualsLinesSkipped", "[General]\r\n;Key=c\r\n=Key\r\nKey=v", "General", "Key", true, "v"},
    {"LineWithoutEqualsSkipped", "[General]\r\nKey\r\nKey=v", "General", "Key", true, "v"},
    {"ValueTakenUnchanged", "[General]\r\nKey= \"a b\" ;c=d \r\nX=1", "General", "Key", true, " \"a b\" ;c=d "},
    {"EmptyValue", "[General]\r\nKey=\r\nX=1", "General", "Key", true, ""},
    {"LfLineEnds", "[General]\nA=1\nKey=v\n", "General", "Key", true, "v"},
    {"BracketInsideLineIsNoHeader", "[General]\r\nA=[Other]\r\nKey=v", "General", "Key", true, "v"},
    {"HeaderRightAfterHeader", "[General][Other]\r\nKey=v", "General", "Key", true, "v"},
    {"EmptyText", "", "General", "Key", false, ""},
};

// The name generator turns each row's name into the test name instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, IniLookup, ::testing::ValuesIn(kLookups),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(IniReader, ReportsTheSixPositions)
{
    const char* text = "[General]\r\nKey=val";
    // For "[General]\r\nKey=val": section start 1 is just after "[", section end 11 is where the
    // next line begins, the key runs from 11 to 13 with 13 its last character, and the value runs
    // from 15 to 18 with 18 one past its end.
    int ss, se, ks, ke, vs, ve;
    ASSERT_EQ(FindIniEntry("General", "Key", text, ss, se, ks, ke, vs, ve), 1);
    EXPECT_EQ(ss, 1);
    EXPECT_EQ(se, 11);
    EXPECT_EQ(ks, 11);
    EXPECT_EQ(ke, 13);
    EXPECT_EQ(vs, 15);
    EXPECT_EQ(ve, 18);

    // A key that is not found sets the key and value offsets to -1.
    ASSERT_EQ(FindIniEntry("General", "Nope", text, ss, se, ks, ke, vs, ve), 0);
    EXPECT_EQ(ks, -1);
    EXPECT_EQ(vs, -1);
    EXPECT_EQ(ve, -1);
}

TEST(IniReader, CutsLongValuesAndDefaultsToTheBuffer)
{
    // A 200-character value in a 128-byte buffer keeps 127 characters plus the terminating zero
    // and still counts as found.
    const std::string text = "[General]\r\nKey=" + std::string(200, 'v');
    std::vector<char> buffer(128, 'Z');
    EXPECT_EQ(ReadIniValue("General", "Key", buffer.data(), buffer.size(), nullptr, text.c_str()), 1);
    EXPECT_EQ(std::string(buffer.data()), std::string(127, 'v'));

    // A default as long as the buffer still ends in a zero.
    const std::string longDefault(10, 'd');
    // A 10-character default in 4 bytes gives "ddd" and the zero.
    char small[4];
    EXPECT_EQ(ReadIniValue("General", "Missing", small, sizeof(small), longDefault.c_str(), text.c_str()), 0);
    EXPECT_EQ(std::string(small), "ddd");
}

TEST(IniReader, LeavesTheBufferAloneWithoutDefault)
{
    // The bytes after the first zero show whether the reader wrote anything at all.
    char buffer[8] = {'k', 'e', 'e', 'p', 0, 'x', 'y', 0};
    EXPECT_EQ(ReadIniValue("General", "Missing", buffer, sizeof(buffer), nullptr, "[General]\r\nA=1"), 0);
    EXPECT_EQ(std::memcmp(buffer, "keep\0xy", 8), 0);
    // A null text gives 0 even for a key that exists, and with a null default the buffer stays as
    // it was.
    EXPECT_EQ(ReadIniValue("General", "A", buffer, sizeof(buffer), nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(buffer, "keep\0xy", 8), 0);
}

TEST(IniReader, LineBreaks)
{
    // Only '\n' and '\r' count; the terminating zero is not a line break.
    EXPECT_TRUE(IsLineBreak('\n'));
    EXPECT_TRUE(IsLineBreak('\r'));
    EXPECT_FALSE(IsLineBreak(' '));
    EXPECT_FALSE(IsLineBreak('\0'));
}

// This test program embeds the shipped text.
TEST(EmbeddedIni, ShippedTextGivesTheShippedValues)
{
    std::size_t size = 0;
    // The size reported excludes the two zero bytes placed after the text, so the copy can be read
    // as a C string; strlen equal to size shows no zero inside the text.
    const std::unique_ptr<char[]> text = LoadResourceToMemory(kIniResourceId, kIniResourceType, size);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(text[size], 0);
    EXPECT_EQ(text[size + 1], 0);
    EXPECT_EQ(std::strlen(text.get()), size);
    EXPECT_NE(text[size - 1], '\n'); // the last line has no line break

    EXPECT_EQ(ReadEmbeddedIniValue(kIniProductName), "VekoDownloader");
    // The packet size is stored as text and parsed into a byte count.
    EXPECT_EQ(ParseInstallPacketSize(ReadEmbeddedIniValue(kIniInstallPacketSize)), 10200547328u);
    EXPECT_EQ(ReadEmbeddedIniValue(kIniProductTitle), "Quelith");
    EXPECT_EQ(ReadEmbeddedIniValue(kIniProductRegistryKey), "Software\\Morvane\\VekoDownloader");
    EXPECT_EQ(ReadEmbeddedIniValue(kIniSingleApplicationMutex), "VekoDownloader_Mutex");
    const std::string config = ReadEmbeddedIniValue(kIniConfigureFileDownloadUrl);
    const std::string stats = ReadEmbeddedIniValue(kIniStatisticsUrl);
    const std::string site = ReadEmbeddedIniValue(kIniWebsiteUrl);
    EXPECT_EQ(config.rfind("http://", 0), 0u);
    EXPECT_NE(config.find("/VekoDownloader/config/VekoDownloaderInfo.ini"), std::string::npos);
    EXPECT_NE(stats.find("/VekoDownloader/Vekolog.php?"), std::string::npos);
    EXPECT_EQ(stats.back(), '?');
    EXPECT_EQ(site.rfind("http://", 0), 0u);
    EXPECT_EQ(site.find('/', 7), std::string::npos); // host only
}

TEST(EmbeddedIni, MissingResourceGivesDefaults)
{
    // Starting at 7 lets the test see the size reset to 0 when the resource id does not exist.
    std::size_t size = 7;
    EXPECT_EQ(LoadResourceToMemory(239, kIniResourceType, size), nullptr);
    EXPECT_EQ(size, 0u);
    // The right id with a wrong type also gives no resource.
    EXPECT_EQ(LoadResourceToMemory(kIniResourceId, "BITMAP", size), nullptr);

    char buffer[128];
    // With a null text ReadIniValue copies the entry's built-in default.
    ReadIniValue(kIniSection, kIniProductName.name, buffer, sizeof(buffer), kIniProductName.builtInDefault, nullptr);
    EXPECT_EQ(std::string(buffer), "RODovevedoro");
    EXPECT_EQ(std::string(kIniWebsiteUrl.builtInDefault), kIniConfigureFileDownloadUrl.builtInDefault);
}

TEST(EmbeddedIni, PackageSizeParsing)
{
    // Leading blanks are skipped and digits are read up to the first non-digit, so "  12abc" gives
    // 12 and text without digits gives 0; "-5" comes back as the unsigned form of -5, and
    // out-of-range input gives 9223372036854775807 or, when negative, 9223372036854775808, the
    // signed 64-bit limits read as unsigned.
    EXPECT_EQ(ParseInstallPacketSize("10200547328"), 10200547328u);
    EXPECT_EQ(ParseInstallPacketSize("  12abc"), 12u);
    EXPECT_EQ(ParseInstallPacketSize("letters"), 0u);
    EXPECT_EQ(ParseInstallPacketSize(""), 0u);
    EXPECT_EQ(ParseInstallPacketSize("-5"), static_cast<std::uint64_t>(-5));
    EXPECT_EQ(ParseInstallPacketSize("99999999999999999999"), 9223372036854775807u);
    EXPECT_EQ(ParseInstallPacketSize("-99999999999999999999"), 9223372036854775808u);
}

} // namespace
} // namespace morv::downloader
