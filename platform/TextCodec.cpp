#include "platform/TextCodec.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

namespace morv::platform {

namespace {

const char* CodeSetOf(unsigned int codePage)
{
    switch (codePage) {
    case kCodePageAnsi: {
        const char* set = nl_langinfo(CODESET);
        if (set == nullptr || *set == 0 || std::strcmp(set, "ANSI_X3.4-1968") == 0 ||
            std::strcmp(set, "ASCII") == 0)
            return "UTF-8";
        return set;
    }
    case kCodePageUtf8: return "UTF-8";
    case 936: return "GBK";
    case 950: return "BIG5";
    case 949: return "CP949";
    case 932: return "CP932";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case 1253: return "CP1253";
    case 1254: return "CP1254";
    case 1255: return "CP1255";
    case 1256: return "CP1256";
    case 1257: return "CP1257";
    case 1258: return "CP1258";
    default: return nullptr;
    }
}

// Converts `in` with iconv; an unconvertible or invalid input unit is skipped and `replacement`
// (already in the target encoding) written in its place.
bool Convert(const char* from, const char* to, const char* in, std::size_t inLength,
             const std::string& replacement, std::size_t inUnit, std::string& out)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    out.clear();
    char chunk[4096];
    char* src = const_cast<char*>(in);
    std::size_t left = inLength;
    while (left > 0) {
        char* dst = chunk;
        std::size_t room = sizeof(chunk);
        const std::size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(chunk, static_cast<std::size_t>(dst - chunk));
        if (r != static_cast<std::size_t>(-1))
            continue;
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL (a sequence cut off at the end): replace one input unit.
        out += replacement;
        const std::size_t skip = left < inUnit ? left : inUnit;
        src += skip;
        left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = chunk;
    std::size_t room = sizeof(chunk);
    iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(chunk, static_cast<std::size_t>(dst - chunk));
    iconv_close(cd);
    return true;
}

} // namespace

std::u16string StringToWString(const std::string& text, unsigned int codePage)
{
    const char* set = CodeSetOf(codePage);
    if (set == nullptr || text.empty())
        return {};
    static const std::string kReplacementUtf16Le("\xFD\xFF", 2);
    std::string bytes;
    if (!Convert(set, "UTF-16LE", text.data(), text.size(), kReplacementUtf16Le, 1, bytes))
        return {};
    std::u16string result(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                          (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return result;
}

std::string WStringToString(const std::u16string& text, unsigned int codePage)
{
    const char* set = CodeSetOf(codePage);
    if (set == nullptr || text.empty())
        return {};
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    std::string result;
    if (!Convert("UTF-16LE", set, bytes.data(), bytes.size(), "?", 2, result))
        return {};
    return result;
}

} // namespace morv::platform
