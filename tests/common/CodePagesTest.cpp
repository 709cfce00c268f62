#include "common/CodePages.h"

#include <gtest/gtest.h>

using knbt::CodePageCodeSet;
using knbt::CodePageToWide;
using knbt::WideToCodePage;

// Every Windows code page the program may meet in torrents or settings: the same text both
// ways. The bytes are those of Windows' own converters for the page.
TEST(CodePages, EachPageConvertsBothWays)
{
    struct Case {
        unsigned int codePage;
        std::string bytes;
        std::u16string text;
    } const cases[] = {
        {65001, "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
        {936, "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},
        {950, "\xA4\xA4\xA4\xE5", u"\u4E2D\u6587"},
        {949, "\xC7\xD1\xB1\xDB", u"\uD55C\uAE00"},
        {932, "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
        {1251, "\xCF\xF0\xE8", u"\u041F\u0440\u0438"},
        {1252, "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
        {866, "\x8F\xE0\xA8", u"\u041F\u0440\u0438"},
        {20866, "\xF0\xD2\xC9", u"\u041F\u0440\u0438"},       // KOI8-R
        {28591, "caf\xE9", u"caf\u00E9"},                     // Latin-1
        {54936, "\x81\x30\x81\x30\xD6\xD0", u"\u0080\u4E2D"}, // GB18030 four-byte form
        {51949, "\xC7\xD1\xB1\xDB", u"\uD55C\uAE00"},         // EUC-KR
        {1200, std::string("A\0\x2D\x4E", 4), u"A\u4E2D"},    // UTF-16LE
        {1201, std::string("\0A\x4E\x2D", 4), u"A\u4E2D"},    // UTF-16BE
        {65000, "+Ti1lhw-", u"\u4E2D\u6587"},                 // UTF-7
        {10000, "caf\x8E", u"caf\u00E9"},                     // Mac Roman
        {37, "\xC1\x81\xF1", u"Aa1"},                         // IBM037 (EBCDIC)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CodePageToWide(c.bytes, c.codePage), c.text) << c.codePage << " " << CodePageCodeSet(c.codePage);
        EXPECT_EQ(WideToCodePage(c.text, c.codePage), c.bytes) << c.codePage << " " << CodePageCodeSet(c.codePage);
    }
}

TEST(CodePages, LocalePagesUnknownPagesAndBadInput)
{
    // The tests run in the C locale, whose plain ASCII counts as UTF-8.
    EXPECT_EQ(CodePageCodeSet(0), "UTF-8");
    EXPECT_EQ(CodePageCodeSet(1), "UTF-8");
    EXPECT_EQ(CodePageToWide("\xC3\xA9", 0), u"\u00E9");
    EXPECT_EQ(CodePageToWide("abc", 12345), u"");
    EXPECT_EQ(WideToCodePage(u"abc", 12345), "");
    EXPECT_EQ(CodePageToWide("", 936), u"");
    // Replaced, never an error: a byte that is no UTF-8, a character the page lacks, a UTF-16
    // text cut in the middle of a unit, an unpaired surrogate.
    EXPECT_EQ(CodePageToWide("a\xFF"
                             "b",
                             65001),
              u"a\uFFFDb");
    EXPECT_EQ(WideToCodePage(u"a\u4E2Db", 1252), "a?b");
    EXPECT_EQ(CodePageToWide(std::string("A\0B", 3), 1200), u"A\uFFFD");
    EXPECT_EQ(WideToCodePage(std::u16string(u"a") + char16_t(0xD800) + u"b", 936), "a?b");
    EXPECT_EQ(CodePageToWide(std::string("a\0b", 3), 65001), std::u16string(u"a\0b", 3));
}
