#include "fingerprint/SerialText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace knbt::fingerprint {
namespace {

// Identify data whose words 10 to 19 spell `serial` (20 characters, high byte first).
IdentifyWords WordsWithSerial(const std::string& serial)
{
    IdentifyWords words{};
    words.fill(0x4142); // everything else "AB", which must not leak into the serial
    for (std::size_t i = 0; i < 10; ++i) {
        const auto high = static_cast<unsigned char>(serial[2 * i]);
        const auto low = static_cast<unsigned char>(serial[2 * i + 1]);
        words[10 + i] = static_cast<std::uint16_t>(high << 8 | low);
    }
    return words;
}

TEST(SerialTextTest, IdentifySerialIsTrimmedAndZeroPadded)
{
    const IdentifyWords words = WordsWithSerial(std::string("  ABC-12") + std::string(12, ' '));
    EXPECT_EQ(IdentifyWordsToString(words, 10, 19), "  ABC-12");

    char output[50];
    std::memset(output, 'x', sizeof output);
    ExtractIdentifySerial(words, output, 49);
    EXPECT_STREQ(output, "ABC-12");
    for (std::size_t i = 6; i < 49; ++i) EXPECT_EQ(output[i], '\0') << "byte " << i;
    EXPECT_EQ(output[49], 'x') << "wrote past the size";
}

TEST(SerialTextTest, IdentifyWordsEdgeCases)
{
    struct Case {
        std::string serial; // 20 characters
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {std::string(20, ' '), " ", ""}, // the first character always stays
        {"--  --  --  --  --  ", "--  --  --  --  --", ""},
        {"WD-WCAV12345678     ", "WD-WCAV12345678", "WD-WCAV12345678"},
        {"12345678901234567890", "12345678901234567890", "12345678901234567890"},
        {std::string("AB\0\0CD", 6) + std::string(14, ' '), "AB", "AB"}, // the text ends at a zero byte
        {std::string("AB  \0CD", 7) + std::string(13, ' '), "AB  ", "AB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IdentifyWords words = WordsWithSerial(c.serial);
        EXPECT_EQ(IdentifyWordsToString(words, 10, 19), c.text);
        char output[21] = {};
        ExtractIdentifySerial(words, output, 20);
        EXPECT_EQ(std::string(output), c.trimmed);
        EXPECT_EQ(IsUsableSerial(output), !c.trimmed.empty());
    }
}

TEST(SerialTextTest, TrimNonAlnum)
{
    const std::pair<std::string, std::string> cases[] = {
        {"  ABC-12  ", "ABC-12"},
        {"-_-", ""},
        {"", ""},
        {"x", "x"},
        {"\n9\t", "9"},
        {"\xC3\xA9t\xC3\xA9", "t"}, // bytes from 0x80 up are neither letters nor digits
        {"a b", "a b"},
    };
    for (const auto& [input, expected] : cases) {
        std::string text = input;
        TrimNonAlnum(text);
        EXPECT_EQ(text, expected) << "input '" << input << "'";
    }
}

TEST(SerialTextTest, DecodeHexSerial)
{
    const std::pair<std::string, std::string> cases[] = {
        {"31323334", "2143"},
        {"00410042", "AB"}, // zero bytes are dropped
        {"7A7a", "zp"},     // upper-case A carries no value
        {"", ""},
        {"313", "01"}, // characters past the end count as zero
        {"3132333", "2103"},
        {"zz41", "A"}, // a pair of non-digits is a zero byte
        {"2020574420202020", "  DW    "},
    };
    for (const auto& [hex, expected] : cases) EXPECT_EQ(DecodeHexSerial(hex), expected) << "input '" << hex << "'";
}

} // namespace
} // namespace knbt::fingerprint
