// Code pages of torrent text.
//
// A torrent's name and file paths are read in the code page that its top-level dictionary
// declares ("codepage" or "encoding"), else in the locale's codeset (the "ANSI" code page), and
// kept as UTF-8. Code pages are Windows code-page numbers: 0 is the ANSI code page, 1 the OEM
// one (here also the locale's codeset), 65001 UTF-8; other numbers map to iconv names through
// the project's one code-page table (common/CodePages.h). Stateless; any thread.
#ifndef KNBT_BTCORE_TORRENT_CODEPAGE_HPP
#define KNBT_BTCORE_TORRENT_CODEPAGE_HPP

#include <string>

#include "libtorrent/string_view.hpp"

namespace libtorrent {

struct bdecode_node;

namespace aux {

constexpr int codepage_ansi = 0;
constexpr int codepage_oem = 1;
constexpr int codepage_utf8 = 65001;

// The code page that `dict` declares, else `default_codepage`.
int torrent_codepage(bdecode_node const& dict, int default_codepage);

// True when both are non-empty and equal ignoring ASCII letter case.
bool iequals(string_view a, string_view b);

// The iconv name of a code page; empty for 0 and negative numbers.
std::string codepage_iconv_name(int codepage);

// Converts the first `length` bytes of `text` (up to its first zero byte when `length` is -1)
// from `codepage` to UTF-16 and on into the ANSI code page, into `out`. Returns the number of
// UTF-16 units of the first step; 0 (and `out` untouched) when the text is empty, the code page
// is 0 or the system does not know it. Bytes invalid in the code page are replaced.
int codepage_to_ansi(string_view text, int codepage, std::string& out, int length);

// `text` re-encoded from `codepage` into the ANSI code page: the declared code page, else the
// OEM one, else UTF-8; `text` itself for code pages 0 and -1 or when every attempt fails.
std::string torrent_text_to_ansi(string_view text, int codepage);

std::string ansi_to_utf8(string_view text);
std::string utf8_to_ansi(string_view text);

// A torrent's name or path element in `codepage` as UTF-8: unchanged for 65001 (text marked as
// UTF-8), else ansi_to_utf8(torrent_text_to_ansi(text, codepage)). The library sanitises the
// result afterwards, so a separator or ".." that a conversion produces cannot leave the
// torrent's folder.
std::string torrent_text_to_utf8(string_view text, int codepage);

} // namespace aux
} // namespace libtorrent

#endif
