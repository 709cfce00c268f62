#include "platform/TextCodec.h"

#include <gtest/gtest.h>

namespace morv::platform {
namespace {

TEST(TextCodec, EmptyAndEmbeddedZeros)
{
    EXPECT_EQ(StringToWString("", kCodePageAnsi), u"");
    EXPECT_EQ(WStringToString(u"", kCodePageAnsi), "");
    const std::string withZero("a\0b", 3);
    EXPECT_EQ(StringToWString(withZero, kCodePageUtf8), std::u16string(u"a\0b", 3));
    EXPECT_EQ(WStringToString(std::u16string(u"a\0b", 3), kCodePageUtf8), withZero);
}

TEST(TextCodec, CodePages)
{
    EXPECT_EQ(StringToWString("\xE4\xB8\xAD\xE6\x96\x87", kCodePageUtf8), u"\u4E2D\u6587");
    EXPECT_EQ(StringToWString("\xD6\xD0\xCE\xC4", 936), u"\u4E2D\u6587");
    EXPECT_EQ(WStringToString(u"\u4E2D\u6587", 936), "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(WStringToString(u"\U0001F600", kCodePageUtf8), "\xF0\x9F\x98\x80");
    // What the code page cannot hold is replaced, never an error.
    EXPECT_EQ(WStringToString(u"a\u4E2Db", 1252), "a?b");
    EXPECT_EQ(StringToWString("a\xFF"
                              "b",
                              kCodePageUtf8),
              u"a\uFFFDb");
    EXPECT_EQ(StringToWString("abc", 12345), u"");
    // The tests run in the C locale, whose plain ASCII counts as UTF-8.
    EXPECT_EQ(StringToWString("\xC3\xA9", kCodePageAnsi), u"\u00E9");
}

} // namespace
} // namespace morv::platform
