// Windows code pages: the project's one table from code-page numbers to iconv code sets, and
// whole-string conversions between 8-bit text in a code page and UTF-16.
//
// 0 (CP_ACP) and 1 (CP_OEMCP) are the locale's codeset (a plain "C"/"POSIX" locale counts as
// UTF-8); 65001 is UTF-8. Pages whose iconv name is not "CP<n>" are listed in the table
// (936 GBK, 950 BIG5, 20866 KOI8-R, 28591 ISO-8859-1, 54936 GB18030, 51949 EUC-KR,
// 1200/1201 UTF-16LE/BE, 65000 UTF-7, 10000 MACINTOSH, 37 IBM037, ...); any other number n is
// tried as "CP<n>" (1250-1258, 437, 866, 932, 949, ...). No state; any thread.
#ifndef KNBT_COMMON_CODEPAGES_H
#define KNBT_COMMON_CODEPAGES_H

#include <string>

namespace knbt {

constexpr unsigned int kCodePageAnsi = 0;     // CP_ACP
constexpr unsigned int kCodePageOem = 1;      // CP_OEMCP
constexpr unsigned int kCodePageUtf8 = 65001; // CP_UTF8

// The iconv name of a code page. Whether iconv knows it shows only when a conversion is
// tried: an unknown page makes the conversions below give the empty text.
std::string CodePageCodeSet(unsigned int codePage);

// Whole-string conversions; embedded zeros are converted like any other character. Input the
// code page cannot hold is replaced (U+FFFD towards UTF-16, '?' towards 8-bit text), never an
// error; an empty input or an unknown code page gives the empty text.
std::u16string CodePageToWide(const std::string& text, unsigned int codePage);
std::string WideToCodePage(const std::u16string& text, unsigned int codePage);

} // namespace knbt

#endif
