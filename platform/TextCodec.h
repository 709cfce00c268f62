// Whole-string conversions between 8-bit text in a Windows code page and UTF-16.
//
// Code page 0 (CP_ACP) is the locale's codeset (a plain "C"/"POSIX" locale counts as UTF-8);
// 65001 is UTF-8; 936, 950, 949, 932 and 1250-1258 are GBK, BIG5, CP949, CP932 and CP125x.
// Embedded zeros are converted like any other character. Input the code page cannot hold is
// replaced (U+FFFD towards UTF-16, '?' towards 8-bit text), never an error; an unknown code
// page gives the empty text. No state; any thread.
#ifndef KNBT_PLATFORM_TEXTCODEC_H
#define KNBT_PLATFORM_TEXTCODEC_H

#include <string>

namespace morv::platform {

constexpr unsigned int kCodePageAnsi = 0;     // CP_ACP
constexpr unsigned int kCodePageUtf8 = 65001; // CP_UTF8

std::u16string StringToWString(const std::string& text, unsigned int codePage);
std::string WStringToString(const std::u16string& text, unsigned int codePage);

} // namespace morv::platform

#endif
