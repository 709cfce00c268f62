// The application's converters between 8-bit text in a Windows code page and UTF-16, over the
// project's one code-page table (common/CodePages.h): code page 0 (CP_ACP) is the locale's
// codeset, 65001 UTF-8. Embedded zeros are converted like any other character. Input the code
// page cannot hold is replaced (U+FFFD towards UTF-16, '?' towards 8-bit text), never an error;
// an unknown code page gives the empty text. No state; any thread.
#ifndef KNBT_PLATFORM_TEXTCODEC_H
#define KNBT_PLATFORM_TEXTCODEC_H

#include "common/CodePages.h"

#include <string>

namespace morv::platform {

using knbt::kCodePageAnsi;
using knbt::kCodePageUtf8;

std::u16string StringToWString(const std::string& text, unsigned int codePage);
std::string WStringToString(const std::u16string& text, unsigned int codePage);

} // namespace morv::platform

#endif
