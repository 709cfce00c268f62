/*
 * Tests the text conversions: UTF-8 to and from UTF-16, conversion between named code sets, the
 * locale-dependent "ANSI" conversions, and TrimRight. Invalid or cut-off input is expected to turn
 * into replacement characters, not into failure. Conversion stops at the first zero character. The
 * ANSI expectations are built through ConvertCodeSet with AnsiCodeSet(), so the tests hold
 * whatever the locale's code set is.
 */
#include "common/TextConvert.h"

#include <gtest/gtest.h>

using knbt::AnsiToWide;
using knbt::ConvertCodeSet;
using knbt::TrimRight;
using knbt::Utf8ToWide;
using knbt::WideToAnsi;
using knbt::WideToUtf8;

TEST(TextConvert, Utf8ToWideCases)
{
    // Each row pairs a UTF-8 input with the exact UTF-16 output expected, including how many
    // U+FFFD characters each kind of bad input produces.
    struct Case {
        std::string in;
        std::u16string out;
    } const cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"}, // outside the BMP: a surrogate pair
        {"a\xFF"
         "b",
         u"a\uFFFD"
         "b"},                                   // a byte that never starts UTF-8
        {"a\xE4\xB8", u"a\uFFFD"},               // cut-off sequence at the end
        {"\xE4\xB8z", u"\uFFFDz"},               // cut-off sequence in the middle
        {"\xC0\xAF", u"\uFFFD\uFFFD"},           // overlong form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
        {std::string("ab\0cd", 5), u"ab"},       // stops at the first zero
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.in), c.out) << c.in;
        // The pointer overload stops at a zero byte on its own, so rows with an embedded zero are
        // checked only through the string overload.
        if (c.in.find('\0') == std::string::npos) {
            EXPECT_EQ(Utf8ToWide(c.in.c_str()), c.out);
        }
    }
    // A null pointer converts to an empty string and does not fail.
    EXPECT_EQ(Utf8ToWide(static_cast<const char*>(nullptr)), u"");
}

TEST(TextConvert, WideToUtf8Cases)
{
    EXPECT_EQ(WideToUtf8(u""), "");
    EXPECT_EQ(WideToUtf8(u"\u4E2D\u6587/x"), "\xE4\xB8\xAD\xE6\x96\x87/x");
    EXPECT_EQ(WideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    // A lone high surrogate becomes the three-byte UTF-8 form of U+FFFD, and the following 'b'
    // still converts.
    EXPECT_EQ(WideToUtf8(std::u16string(u"a\xD800"
                                        "b")),
              "a\xEF\xBF\xBD"
              "b"); // lone surrogate
    EXPECT_EQ(WideToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
    const std::u16string mixed = u"Spiel \u00FC\u4E2D\U0001F600";
    // A round trip through UTF-8 must return the same UTF-16 text, including a character outside
    // the BMP.
    EXPECT_EQ(Utf8ToWide(WideToUtf8(mixed)), mixed);
}

TEST(TextConvert, CodeSetsReplaceInsteadOfFailing)
{
    std::string out;
    ASSERT_TRUE(ConvertCodeSet("\xD6\xD0\xCE\xC4", "GBK", "UTF-8", out));
    EXPECT_EQ(out, "\xE4\xB8\xAD\xE6\x96\x87");
    ASSERT_TRUE(ConvertCodeSet("\xE4\xB8\xAD\xE6\x96\x87", "UTF-8", "GBK", out));
    EXPECT_EQ(out, "\xD6\xD0\xCE\xC4");
    // Not representable in the target: the default character.
    ASSERT_TRUE(ConvertCodeSet("a\xE2\x82\xAC"
                               "b",
                               "UTF-8", "ISO-8859-1", out));
    // The euro sign has no ISO-8859-1 form, so it becomes '?' while the characters around it
    // convert normally.
    EXPECT_EQ(out, "a?b");
    // Invalid in the source: the replacement character, and the rest still converts.
    ASSERT_TRUE(ConvertCodeSet("\xFF\xD6\xD0", "GBK", "UTF-8", out));
    // The stray 0xFF becomes U+FFFD (EF BF BD in UTF-8), and the GBK pair after it still converts.
    EXPECT_EQ(out, "\xEF\xBF\xBD\xE4\xB8\xAD");
    ASSERT_TRUE(ConvertCodeSet("a\xD6", "GBK", "UTF-8", out)); // cut-off double byte
    EXPECT_EQ(out, "a\xEF\xBF\xBD");
    // An unknown code set is the one case that returns false.
    EXPECT_FALSE(ConvertCodeSet("abc", "NO-SUCH-CODESET", "UTF-8", out));
}

TEST(TextConvert, AnsiFollowsTheLocaleCodeSet)
{
    EXPECT_EQ(AnsiToWide(""), u"");
    EXPECT_EQ(WideToAnsi(u""), "");
    EXPECT_EQ(AnsiToWide("plain ascii"), u"plain ascii");
    EXPECT_EQ(WideToAnsi(u"plain ascii"), "plain ascii");
    EXPECT_EQ(AnsiToWide(std::string("ab\0cd", 5)), u"ab");
    const std::u16string text = u"\u00FC\u4E2D";
    std::string expected;
    // The expected bytes come from the current locale's code set, so the check does not depend on
    // which locale the test runs under.
    ASSERT_TRUE(ConvertCodeSet("\xC3\xBC\xE4\xB8\xAD", "UTF-8", knbt::AnsiCodeSet(), expected));
    EXPECT_EQ(WideToAnsi(text), expected);
}

TEST(TextConvert, TrimRightCases)
{
    struct Case {
        std::u16string text, set, out;
    } const cases[] = {
        {u"C:\\Games\\//", u"/", u"C:\\Games\\"},
        {u"C:\\Games\\", u"\\", u"C:\\Games"},
        {u"///", u"/", u""},
        {u"", u"/", u""},
        {u"/data/games", u"/", u"/data/games"},
        {u"/data/games//", u"/", u"/data/games"},
    };
    // TrimRight removes every trailing character found in the set and nothing else. For example,
    // "C:\Games\//" with set "/" keeps its backslash, and "///" trims to empty.
    for (const auto& c : cases) EXPECT_EQ(TrimRight(c.text, c.set), c.out) << WideToUtf8(c.text);
}
