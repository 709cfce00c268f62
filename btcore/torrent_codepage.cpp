/*
 * Works out which code page a bencoded torrent dictionary declares, and turns the torrent's text
 * into the ANSI code page or into UTF-8. torrent_codepage reads an integer "codepage" key first.
 * If there is none, it matches an "encoding" string against fixed names, or against a "Windows-"
 * or "CP" prefix followed by a number. A conversion goes from the code page to UTF-8 through
 * ConvertCodeSet, then to UTF-16, then to the locale's ANSI set. When the declared page gives
 * nothing, torrent_text_to_ansi tries the OEM page and then UTF-8. All functions are free and keep
 * no state.
 */
#include "btcore/torrent_codepage.hpp"

#include <cstdint>
#include <cstring>

#include "common/CodePages.h"
#include "common/TextConvert.h"
#include "libtorrent/bdecode.hpp"

namespace libtorrent {
namespace aux {

namespace {

struct named_codepage
{
	char const* name;
	int codepage;
};

// Compared in this order with the whole "encoding" value.
named_codepage const encoding_names[] = {
    {"UTF-8", 65001}, {"UTF8", 65001},   {"ANSI", 0},        {"BIG5", 950},
    {"Korean", 949},  {"UHC", 949},      {"Chinese", 936},   {"GB2312", 936},
    {"GBK", 936},     {"Japanese", 932}, {"Shift-JIS", 932},
};

char lower(char const c)
{
	return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool istarts_with(string_view text, string_view prefix)
{
	if (text.size() < prefix.size()) return false;
	for (std::size_t i = 0; i < prefix.size(); ++i)
		if (lower(text[i]) != lower(prefix[i])) return false;
	return true;
}

// An unsigned decimal number after optional blanks; anything after the digits is ignored.
// Saturates at the 32-bit maximum. 0 when there are no digits.
std::uint32_t read_number(string_view text)
{
	std::size_t i = 0;
	while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
	std::uint64_t n = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
	{
		n = n * 10 + std::uint64_t(text[i] - '0');
		// Clamping at each step keeps n below 2^36, so it never overflows: "99999999999" gives
		// 4294967295.
		if (n > 0xffffffffu) n = 0xffffffffu;
	}
	return std::uint32_t(n);
}

} // anonymous namespace

bool iequals(string_view a, string_view b)
{
	if (a.empty() || b.empty() || a.size() != b.size()) return false;
	for (std::size_t i = 0; i < a.size(); ++i)
		if (lower(a[i]) != lower(b[i])) return false;
	return true;
}

int torrent_codepage(bdecode_node const& dict, int const default_codepage)
{
	if (dict.type() != bdecode_node::dict_t) return default_codepage;

	// -2 stands for a missing integer key. Any other value is taken modulo 2^32, so 936 stays 936,
	// and 4294968232 (2^32 + 936) also gives 936.
	std::int64_t const declared = dict.dict_find_int_value("codepage", -2);
	int const low = int(std::uint32_t(std::uint64_t(declared)));
	if (low != -2) return low;

	string_view const encoding = dict.dict_find_string_value("encoding");
	// A value this short is shorter than every name in the table and every prefix-plus-digit form,
	// so one or two bytes go straight to the default.
	if (encoding.size() < 3) return default_codepage;

	for (auto const& e : encoding_names)
		if (iequals(encoding, e.name)) return e.codepage;

	string_view rest;
	// "Windows-1251" leaves "1251", and "cp936" leaves "936". A prefix with no digits after it, or
	// with only zeros, reads as 0 and so gives the default.
	if (istarts_with(encoding, "Windows-"))
		rest = encoding.substr(8);
	else if (istarts_with(encoding, "CP"))
		rest = encoding.substr(2);
	else
		return default_codepage;

	std::uint32_t const n = read_number(rest);
	if (n == 0) return default_codepage;
	return int(n);
}

std::string codepage_iconv_name(int const codepage)
{
	// The project's one code-page table; 0 needs no conversion here.
	if (codepage <= 0) return {};
	return knbt::CodePageCodeSet(static_cast<unsigned int>(codepage));
}

int codepage_to_ansi(string_view text, int const codepage, std::string& out, int const length)
{
	if (length < 0)
	{
		// With length -1 the text stops at its first zero byte, so "ab\0cd" becomes "ab".
		auto const zero = text.find('\0');
		if (zero != string_view::npos) text = text.substr(0, zero);
	}
	else if (std::size_t(length) < text.size())
	{
		text = text.substr(0, std::size_t(length));
	}
	if (text.empty() || codepage == codepage_ansi) return 0;

	std::string const name = codepage_iconv_name(codepage);
	if (name.empty()) return 0;
	std::string utf8;
	// The text goes to UTF-8 first and from there to UTF-16. The return value counts UTF-16 units,
	// not output bytes.
	if (!knbt::ConvertCodeSet(std::string(text), name.c_str(), "UTF-8", utf8)) return 0;
	std::u16string const wide = knbt::Utf8ToWide(utf8);
	if (wide.empty()) return 0;
	out = knbt::WideToAnsi(wide);
	return int(wide.size());
}

std::string torrent_text_to_ansi(string_view const text, int const codepage)
{
	if (text.empty() || codepage == codepage_ansi || codepage == -1) return std::string(text);
	std::string out;
	// The first try stops at a zero byte, while the OEM and UTF-8 retries pass the full size and
	// so also convert any embedded zeros. Each retry writes out only when it succeeds.
	if (codepage_to_ansi(text, codepage, out, -1) > 0) return out;
	int const length = int(text.size());
	if (codepage_to_ansi(text, codepage_oem, out, length) > 0) return out;
	if (codepage_to_ansi(text, codepage_utf8, out, length) > 0) return out;
	return std::string(text);
}

std::string ansi_to_utf8(string_view const text)
{
	return knbt::WideToUtf8(knbt::AnsiToWide(std::string(text)));
}

std::string utf8_to_ansi(string_view const text)
{
	return knbt::WideToAnsi(knbt::Utf8ToWide(std::string(text)));
}

std::string torrent_text_to_utf8(string_view const text, int const codepage)
{
	// Text declared as UTF-8 passes through untouched, without the round trip through ANSI.
	if (codepage == codepage_utf8 || text.empty()) return std::string(text);
	return ansi_to_utf8(torrent_text_to_ansi(text, codepage));
}

} // namespace aux
} // namespace libtorrent
