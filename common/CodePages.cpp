/*
 * Maps Windows code-page numbers to iconv code-set names, and converts whole strings between a
 * code page and UTF-16. The conversion passes the text through ConvertCodeSet as UTF-16LE bytes.
 * The table holds the pages whose names differ from "CP<n>"; every other number becomes "CP"
 * followed by its decimal value.
 */
#include "common/CodePages.h"

#include "common/TextConvert.h"

namespace knbt {

namespace {

struct NamedCodePage {
    unsigned int codePage;
    const char* codeSet;
};

// Pages whose iconv name is not "CP<n>".
constexpr NamedCodePage kNamed[] = {
    {37, "IBM037"},         {936, "GBK"},          {950, "BIG5"},
    {1200, "UTF-16LE"},     {1201, "UTF-16BE"},    {10000, "MACINTOSH"},
    {20866, "KOI8-R"},      {21866, "KOI8-U"},     {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},  {28595, "ISO-8859-5"}, {28597, "ISO-8859-7"},
    {28605, "ISO-8859-15"}, {51932, "EUC-JP"},     {51949, "EUC-KR"},
    {54936, "GB18030"},     {65000, "UTF-7"},      {kCodePageUtf8, "UTF-8"},
};

} // anonymous namespace

std::string CodePageCodeSet(unsigned int codePage)
{
    if (codePage == kCodePageAnsi || codePage == kCodePageOem) return AnsiCodeSet();
    for (const NamedCodePage& named : kNamed)
        if (named.codePage == codePage) return named.codeSet;
    // 1251 gives "CP1251"; whether iconv accepts the name shows only when a conversion is tried.
    return "CP" + std::to_string(codePage);
}

std::u16string CodePageToWide(const std::string& text, unsigned int codePage)
{
    if (text.empty()) return {};
    std::string bytes;
    if (!ConvertCodeSet(text, CodePageCodeSet(codePage).c_str(), "UTF-16LE", bytes)) return {};
    // Pairs of little-endian bytes become units, so 0x41 0x00 gives u'A'. An odd trailing byte is
    // dropped by the halving.
    std::u16string result(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return result;
}

std::string WideToCodePage(const std::u16string& text, unsigned int codePage)
{
    if (text.empty()) return {};
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each unit is split low byte first, to match the UTF-16LE name given to the converter.
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    std::string result;
    if (!ConvertCodeSet(bytes, "UTF-16LE", CodePageCodeSet(codePage).c_str(), result)) return {};
    return result;
}

} // namespace knbt
