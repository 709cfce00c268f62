/*
 * Thin wrappers that pass conversion between code-page text and UTF-16 to the shared knbt
 * code-page routines.
 */
#include "platform/TextCodec.h"

namespace morv::platform {

std::u16string StringToWString(const std::string& text, unsigned int codePage)
{
    return knbt::CodePageToWide(text, codePage);
}

std::string WStringToString(const std::u16string& text, unsigned int codePage)
{
    return knbt::WideToCodePage(text, codePage);
}

} // namespace morv::platform
