/*
 * Turns raw disk serial data into text. Identify words become a string, TrimNonAlnum cuts that
 * string down to its letters and digits, and ExtractIdentifySerial writes the result into a
 * fixed-size, zero-padded buffer. DecodeHexSerial undoes the storage layer's byte-swapped hex
 * form.
 */
#include "fingerprint/SerialText.h"

#include <algorithm>
#include <cstring>

namespace knbt::fingerprint {
namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case hex letters also land here and count as 0.
    return 0;
}

} // namespace

bool IsSerialAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsUsableSerial(const char* text)
{
    return text != nullptr && IsSerialAlnum(text[0]);
}

void TrimNonAlnum(std::string& text)
{
    const auto first = std::find_if(text.begin(), text.end(), IsSerialAlnum);
    if (first == text.end()) {
        text.clear();
        return;
    }
    // base() of the reverse iterator points one past the last letter or digit, so "  AB-12 "
    // becomes "AB-12".
    const auto last = std::find_if(text.rbegin(), text.rend(), IsSerialAlnum).base();
    text = std::string(first, last);
}

std::string IdentifyWordsToString(const IdentifyWords& words, int first, int last)
{
    first = std::max(first, 0);
    last = std::min(last, static_cast<int>(words.size()) - 1);
    std::string text;
    for (int i = first; i <= last; ++i) {
        // The high byte comes first: 0x4142 gives "AB".
        text.push_back(static_cast<char>(words[static_cast<std::size_t>(i)] >> 8));
        text.push_back(static_cast<char>(words[static_cast<std::size_t>(i)] & 0xFF));
    }
    std::size_t end = text.size();
    while (end > 1 && text[end - 1] == ' ') --end;
    text.resize(end);
    return std::string(text.c_str());
}

void ExtractIdentifySerial(const IdentifyWords& words, char* output, std::size_t size)
{
    std::string text = IdentifyWordsToString(words, 10, 19);
    TrimNonAlnum(text);
    std::memset(output, 0, size);
    // A text longer than size is cut to size bytes, with no terminator.
    std::memcpy(output, text.data(), std::min(size, text.size()));
}

std::string DecodeHexSerial(const std::string& hex)
{
    const auto at = [&hex](std::size_t i) { return i < hex.size() ? hex[i] : '\0'; };
    const auto pair = [&at](std::size_t i) { return static_cast<char>(HexValue(at(i)) * 16 + HexValue(at(i + 1))); };
    std::string result;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        // For "31323334", the pairs "32" then "31", then "34" then "33", give "2143".
        for (const char byte : {pair(i + 2), pair(i)}) {
            if (byte != '\0') result.push_back(byte);
        }
    }
    return result;
}

} // namespace knbt::fingerprint
