// Text conversions shared by the engine, its additions inside the BitTorrent library and the
// application.
//
// UTF-16 is the engine's interface text (char16_t), UTF-8 the library's, and "ANSI" is the
// locale's codeset. None of these functions keeps state between calls, takes a lock or fails:
// invalid input becomes the replacement character (or '?' where the target code page cannot
// hold a character), and a result never holds a zero unit. Safe on any thread.
#ifndef KNBT_COMMON_TEXTCONVERT_H
#define KNBT_COMMON_TEXTCONVERT_H

#include <string>

namespace knbt {

// UTF-8 up to its first zero byte (a null pointer gives the empty string).
std::u16string Utf8ToWide(const char* text);
std::u16string Utf8ToWide(const std::string& text);

// UTF-16 up to its first zero unit; unpaired surrogates become U+FFFD.
std::string WideToUtf8(const std::u16string& text);

// Text in the locale's codeset (the platform's "ANSI" code page).
std::u16string AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::u16string& text);

// Copy of `text` without its trailing characters that occur in `set`.
std::u16string TrimRight(const std::u16string& text, const std::u16string& set);

// Converts between two iconv code sets, embedded zeros included. Invalid or unrepresentable
// input is replaced (U+FFFD in UTF-8 and UTF-16 targets, '?' elsewhere); an unknown code set
// gives false. UTF-8 to UTF-8 only cleans the text, up to its first zero.
bool ConvertCodeSet(const std::string& text, const char* from, const char* to, std::string& out);

// The iconv name of the locale's codeset. A plain ASCII ("C" or "POSIX") locale counts as
// UTF-8, the convention of Linux file names.
const char* AnsiCodeSet();

} // namespace knbt

#endif
