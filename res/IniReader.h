// A private-profile style lookup over INI text held in memory (the embedded product defaults).
//
// Names are matched as leading parts: a section header or key of length n matches when its n
// characters equal the first n characters of the wanted name (byte by byte, case-sensitive).
// Nothing is trimmed. The functions keep no state and may run on any thread.
#ifndef KNBT_RES_INIREADER_H
#define KNBT_RES_INIREADER_H

#include <cstddef>

namespace morv::downloader {

// True for LF and CR.
bool IsLineBreak(char c);

// Searches `text` (zero-terminated) for `key` in `section`. Returns 1 with the positions of the
// section name's start, the end of the white space after its header, the key's first and last
// character and the value's start and end (one past its last character); else 0. All six are
// -1 until found.
int FindIniEntry(const char* section, const char* key, const char* text, int& sectionStart, int& sectionEnd,
                 int& keyStart, int& keyEnd, int& valueStart, int& valueEnd);

// Copies the value of `key` into `buffer` (cut to bufferSize - 1 bytes, zero-terminated, the
// rest of the buffer zeroed) and returns 1. When it is not found the default (if any) is copied
// the same way and 0 is returned; without a default the buffer stays untouched.
int ReadIniValue(const char* section, const char* key, char* buffer, std::size_t bufferSize, const char* defaultValue,
                 const char* text);

} // namespace morv::downloader

#endif
