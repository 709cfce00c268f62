#include "common/TextConvert.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

namespace knbt {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; advances i past it. Invalid input gives U+FFFD and
// consumes the maximal subpart of an ill-formed sequence (at least one byte), the way the
// platform converters of other systems do.
char32_t DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t& i)
{
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return kReplacement;
    }
    std::size_t j = i + 1;
    for (int k = 1; k < len; ++k, ++j) {
        if (j >= n) {
            i = j;
            return kReplacement;
        }
        const unsigned char b = s[j];
        if (b < lo || b > hi) {
            i = j;
            return kReplacement;
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    return cp;
}

std::u16string Utf8BytesToWide(const char* text, std::size_t n)
{
    std::u16string out;
    out.reserve(n);
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < n) {
        const char32_t cp = DecodeUtf8(s, n, i);
        if (cp == 0) break;
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool IsUtf8Name(const char* name)
{
    return strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "UTF8") == 0;
}

bool IsUtf16Name(const char* name)
{
    return strncasecmp(name, "UTF-16", 6) == 0 || strncasecmp(name, "UCS-2", 5) == 0;
}

// U+FFFD in the target code set, '?' where it has none.
std::string ReplacementIn(const char* to)
{
    if (IsUtf8Name(to)) return "\xEF\xBF\xBD";
    if (strcasecmp(to, "UTF-16LE") == 0) return std::string("\xFD\xFF", 2);
    if (strcasecmp(to, "UTF-16BE") == 0) return std::string("\xFF\xFD", 2);
    return "?";
}

// Makes valid UTF-8 of arbitrary bytes (invalid sequences become U+FFFD), cut at the first
// zero unless `keepZeros`.
std::string SanitizeUtf8(const std::string& text, bool keepZeros)
{
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = DecodeUtf8(s, text.size(), i);
        if (cp == 0 && !keepZeros) break;
        AppendUtf8(out, cp);
    }
    return out;
}

std::size_t Utf8SequenceLength(unsigned char lead)
{
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

} // anonymous namespace

std::u16string Utf8ToWide(const char* text)
{
    if (text == nullptr) return {};
    return Utf8BytesToWide(text, std::strlen(text));
}

std::u16string Utf8ToWide(const std::string& text)
{
    return Utf8BytesToWide(text.data(), text.size());
}

std::string WideToUtf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp == 0) break;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

const char* AnsiCodeSet()
{
    // Read once: the environment's locale does not change under a running program.
    static const std::string codeset = [] {
        std::string name = "UTF-8";
        if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
            const char* cs = nl_langinfo_l(CODESET, loc);
            if (cs != nullptr && *cs != '\0' && std::strcmp(cs, "ANSI_X3.4-1968") != 0 && strcasecmp(cs, "ASCII") != 0)
                name = cs;
            freelocale(loc);
        }
        return name;
    }();
    return codeset.c_str();
}

bool ConvertCodeSet(const std::string& text, const char* from, const char* to, std::string& out)
{
    out.clear();
    if (IsUtf8Name(from) && IsUtf8Name(to)) {
        out = SanitizeUtf8(text, false);
        return true;
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;

    const bool fromUtf8 = IsUtf8Name(from);
    // Invalid UTF-8 is replaced by our own decoder (maximal subparts, as other platforms do);
    // iconv then meets only characters the target may lack, whose length is known.
    const std::string clean = fromUtf8 ? SanitizeUtf8(text, true) : std::string();
    const std::string& input = fromUtf8 ? clean : text;
    // A UTF-16 unit is two bytes: skipping one would shift every later unit.
    const std::size_t unit = IsUtf16Name(from) ? 2 : 1;
    const std::string replacement = ReplacementIn(to);
    std::string buffer(input.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    while (inLeft > 0) {
        char* o = &buffer[0];
        std::size_t oLeft = buffer.size();
        const std::size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buffer.data(), buffer.size() - oLeft);
        if (r != static_cast<std::size_t>(-1)) continue;
        const int error = errno;
        if (error == E2BIG) continue;
        // EILSEQ (invalid or unrepresentable) or EINVAL (cut off at the end): replace and go on.
        out += replacement;
        std::size_t skip = unit < inLeft ? unit : inLeft;
        if (fromUtf8 && error == EILSEQ) {
            skip = Utf8SequenceLength(static_cast<unsigned char>(*in));
            if (skip > inLeft) skip = inLeft;
        }
        if (error == EINVAL) skip = inLeft;
        in += skip;
        inLeft -= skip;
    }
    // The end of a stateful encoding (the closing '-' of UTF-7, a shift back to ASCII).
    char* o = &buffer[0];
    std::size_t oLeft = buffer.size();
    iconv(cd, nullptr, nullptr, &o, &oLeft);
    out.append(buffer.data(), buffer.size() - oLeft);
    iconv_close(cd);
    return true;
}

std::u16string AnsiToWide(const std::string& text)
{
    if (text.empty()) return {};
    std::string utf8;
    if (!ConvertCodeSet(text, AnsiCodeSet(), "UTF-8", utf8)) return {};
    return Utf8ToWide(utf8);
}

std::string WideToAnsi(const std::u16string& text)
{
    if (text.empty()) return {};
    const std::string utf8 = WideToUtf8(text);
    std::string out;
    if (!ConvertCodeSet(utf8, "UTF-8", AnsiCodeSet(), out)) return {};
    const auto zero = out.find('\0');
    if (zero != std::string::npos) out.resize(zero);
    return out;
}

std::u16string TrimRight(const std::u16string& text, const std::u16string& set)
{
    const auto last = text.find_last_not_of(set);
    if (last == std::u16string::npos) return {};
    return text.substr(0, last + 1);
}

} // namespace knbt
