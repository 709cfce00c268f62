#include "res/IniReader.h"

#include <cstring>

namespace morv::downloader {

namespace {

bool IsIniSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Name of length n at `name` matches when it equals the first n characters of `wanted`.
bool LeadingMatch(const char* name, int n, const char* wanted)
{
    return std::strncmp(name, wanted, static_cast<std::size_t>(n)) == 0;
}

// Copies `value` (n bytes) into the buffer as a zero-terminated text, zeroing the rest.
void CopyCut(char* buffer, std::size_t bufferSize, const char* value, std::size_t n)
{
    if (bufferSize == 0) return;
    if (n > bufferSize - 1) n = bufferSize - 1;
    std::memset(buffer, 0, bufferSize);
    std::memcpy(buffer, value, n);
}

} // namespace

bool IsLineBreak(char c)
{
    return c == '\n' || c == '\r';
}

int FindIniEntry(const char* section, const char* key, const char* text, int& sectionStart, int& sectionEnd,
                 int& keyStart, int& keyEnd, int& valueStart, int& valueEnd)
{
    sectionStart = sectionEnd = keyStart = keyEnd = valueStart = valueEnd = -1;
    if (section == nullptr || key == nullptr || text == nullptr || text[0] == 0) return 0;

    int pos = 0;
    while (text[pos] != 0) {
        if (text[pos] != '[' || (pos != 0 && !IsLineBreak(text[pos - 1]))) {
            ++pos;
            continue;
        }
        // A header at pos; later headers met while reading its lines come back here.
        for (;;) {
            const int nameStart = pos + 1;
            int nameEnd = nameStart;
            while (text[nameEnd] != 0 && text[nameEnd] != ']') ++nameEnd;
            if (!LeadingMatch(text + nameStart, nameEnd - nameStart, section)) {
                if (text[nameEnd] == 0) return 0;
                pos = nameEnd;
                break;
            }
            int p = nameEnd;
            if (text[p] == ']') ++p;
            while (text[p] != 0 && IsIniSpace(text[p])) ++p;
            sectionStart = nameStart;
            sectionEnd = p;

            // Read the section line by line; only a new header leaves this loop.
            for (;;) {
                const int lineStart = p;
                if (lineStart > 0 && IsLineBreak(text[lineStart - 1]) && text[lineStart] == '[') {
                    pos = lineStart;
                    break;
                }
                if (text[lineStart] == 0) return 0;
                int lineEnd = lineStart;
                while (text[lineEnd] != 0 && !IsLineBreak(text[lineEnd])) ++lineEnd;
                const char first = text[lineStart];
                if (lineEnd != lineStart && first != ';' && first != '=') {
                    int eq = lineStart;
                    while (eq < lineEnd && text[eq] != '=') ++eq;
                    if (eq < lineEnd && LeadingMatch(text + lineStart, eq - lineStart, key)) {
                        keyStart = lineStart;
                        keyEnd = eq - 1;
                        valueStart = eq + 1;
                        valueEnd = lineEnd;
                        return 1;
                    }
                }
                if (text[lineEnd] == 0) return 0;
                p = lineEnd + 1;
            }
        }
    }
    return 0;
}

int ReadIniValue(const char* section, const char* key, char* buffer, std::size_t bufferSize, const char* defaultValue,
                 const char* text)
{
    int sectionStart, sectionEnd, keyStart, keyEnd, valueStart, valueEnd;
    if (text != nullptr && text[0] != 0 &&
        FindIniEntry(section, key, text, sectionStart, sectionEnd, keyStart, keyEnd, valueStart, valueEnd) == 1) {
        CopyCut(buffer, bufferSize, text + valueStart, static_cast<std::size_t>(valueEnd - valueStart));
        return 1;
    }
    // A default as long as the buffer is cut like a value, so the result always ends in a zero.
    if (defaultValue != nullptr) CopyCut(buffer, bufferSize, defaultValue, std::strlen(defaultValue));
    return 0;
}

} // namespace morv::downloader
