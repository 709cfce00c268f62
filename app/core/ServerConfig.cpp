/*
 * Reads a server configuration text, turns it into file counts and per-file URL lists, and
 * compares dotted version strings. ReadServerConfigText loads at most kConfigTextLimit bytes.
 * ParseServerConfigText takes the count from the first "=" and ";" and fills the CurUrl and
 * TorrentUrl entries through ListText and TakeItems. ApplyServerConfig then copies only what was
 * found onto the file list and the settings. Numbers are held as exact digit strings, so version
 * parts of any length compare without overflow.
 */
#include "app/core/ServerConfig.h"

#include "platform/TextCodec.h"

#include <climits>
#include <fstream>

namespace morv::downloader {

namespace {

// A decimal number as the C run-time reads it (leading blanks, an optional sign, then digits;
// anything else gives 0), kept exactly: the digits without leading zeros.
struct Decimal {
    bool negative = false;
    // With leading zeros dropped, two values are equal exactly when their signs and digits match.
    std::u16string digits; // empty for 0
};

bool IsBlank(char16_t c)
{
    // Space plus tab through carriage return, the set that isspace accepts in the C locale.
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

Decimal ParseDecimal(std::u16string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    Decimal d;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        d.negative = text[i] == u'-';
        ++i;
    }
    while (i < text.size() && text[i] == u'0') ++i;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') d.digits.push_back(text[i++]);
    // A sign without digits, as in "-0" or "-", reads as plain 0, so no negative zero reaches
    // CompareDecimal.
    if (d.digits.empty()) d.negative = false;
    return d;
}

constexpr std::size_t kExactDigits = 18; // below 10^18: the difference fits 64 bits

// Callers keep the digits within kExactDigits, so the value stays below 10^18.
long long ValueOf(const Decimal& d)
{
    long long v = 0;
    for (char16_t c : d.digits) v = v * 10 + (c - u'0');
    return d.negative ? -v : v;
}

// Sign of a - b, exactly, for numbers of any length.
int CompareDecimal(const Decimal& a, const Decimal& b)
{
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    int magnitude = 0;
    // Without leading zeros, more digits mean a larger magnitude; at equal length, lexical order
    // of the digits is numeric order.
    if (a.digits.size() != b.digits.size())
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    else if (a.digits != b.digits)
        magnitude = a.digits < b.digits ? -1 : 1;
    // For two negatives, the larger magnitude is the smaller number.
    return a.negative ? -magnitude : magnitude;
}

// a - b as int: exact when it fits, else INT_MAX or INT_MIN + 1 with the right sign.
int Difference(std::u16string_view a, std::u16string_view b)
{
    const Decimal x = ParseDecimal(a);
    const Decimal y = ParseDecimal(b);
    if (x.digits.size() <= kExactDigits && y.digits.size() <= kExactDigits) {
        // Example: "7" and "3" give 4; "5000000000" and "0" give INT_MAX.
        const long long d = ValueOf(x) - ValueOf(y);
        if (d > INT_MAX) return INT_MAX;
        if (d < -INT_MAX) return -INT_MAX;
        return static_cast<int>(d);
    }
    // Past 18 digits only the sign is exact: a 20-digit a against "5" gives INT_MAX.
    const int sign = CompareDecimal(x, y);
    return sign == 0 ? 0 : (sign > 0 ? INT_MAX : -INT_MAX);
}

std::u16string Widen(std::string_view text)
{
    return platform::StringToWString(std::string(text), platform::kCodePageAnsi);
}

// The list text of `key`: from the second character after the key up to the next "\n".
std::optional<std::string_view> ListText(std::string_view text, std::string_view key)
{
    const std::size_t pos = text.find(key);
    // A key found at offset 0 counts as absent, and so does a key with no newline after it.
    if (pos == std::string_view::npos || pos < 1) return std::nullopt;
    const std::size_t newline = text.find('\n', pos + key.size());
    if (newline == std::string_view::npos) return std::nullopt;
    // The one character after the key is skipped: for "xCurUrl=a;b;\n", pos is 1, start is 8 and
    // the list is "a;b;".
    const std::size_t start = pos + key.size() + 1;
    if (start >= newline) return std::string_view{};
    return text.substr(start, newline - start);
}

void TakeItems(std::string_view list, std::uint32_t count, const char* name,
               std::array<std::optional<QString>, kMaxPackageFiles>& entries, QStringList& errors)
{
    std::size_t cursor = 0;
    for (std::uint32_t i = 0; i < count && i < kMaxPackageFiles; ++i) {
        // A semicolon at offset 0 can only be found while the cursor is still 0.
        const std::size_t semicolon = list.find(';', cursor);
        // No further item, or a list that begins with ";": this and every later entry stay.
        if (semicolon == std::string_view::npos || semicolon == 0) continue;
        const std::u16string item = Widen(list.substr(cursor, semicolon - cursor));
        // The cursor passes an item even when that item is too long, so the next index takes the
        // next item.
        cursor = semicolon + 1;
        if (item.size() > kConfigListItemLimit) {
            // The index in the message counts from 0.
            errors << QStringLiteral("The item %1 of %2 in the file is too long.").arg(i).arg(QLatin1String(name));
            continue;
        }
        entries[i] = QString::fromStdU16String(item);
    }
}

} // namespace

std::string ServerConfigLocalPath(const std::string& folder, const std::string& url)
{
    const std::size_t slash = url.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    // An empty name, "." or ".." gives an empty path.
    if (name.empty() || name == "." || name == "..") return {};
    return folder + "/" + name;
}

bool ReadServerConfigText(const std::string& path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string bytes(kConfigTextLimit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short read sets eof and fail but not bad, so a smaller file is still accepted; a longer
    // one is cut at the limit.
    if (in.bad()) return false;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // The text ends at its first NUL byte.
    if (const std::size_t zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
    *text = std::move(bytes);
    return true;
}

ConfigValueStatus FindConfigValue(std::string_view text, std::string_view key, std::size_t maxLength,
                                  std::string* value)
{
    const std::size_t pos = text.find(key);
    if (pos == std::string_view::npos) return ConfigValueStatus::NoKey;
    // This is the first "=" at or after the key's start, not necessarily the one right after the
    // key.
    const std::size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) return ConfigValueStatus::NoEquals;
    const std::size_t semicolon = text.find(';', equals + 1);
    if (semicolon == std::string_view::npos) return ConfigValueStatus::NoSemicolon;
    // Example: "Ver=1.2;" has equals at 3 and semicolon at 7, so the length is 3; on any status
    // but Ok, value is left untouched.
    if (semicolon - equals - 1 > maxLength) return ConfigValueStatus::TooLong;
    value->assign(text.substr(equals + 1, semicolon - equals - 1));
    return ConfigValueStatus::Ok;
}

ServerConfig ParseServerConfigText(std::string_view text)
{
    ServerConfig config;

    const std::size_t equals = text.find('=');
    const std::size_t semicolon = text.find(';');
    // Neither the first "=" nor the first ";" of the whole text may be at offset 0; when ";" comes
    // first, the count runs to the end of the text.
    if (equals != std::string_view::npos && semicolon != std::string_view::npos && equals >= 1 && semicolon >= 1) {
        const std::string_view count =
            semicolon > equals ? text.substr(equals + 1, semicolon - equals - 1) : text.substr(equals + 1);
        const Decimal d = ParseDecimal(Widen(count));
        const bool fits = d.digits.size() <= kExactDigits;
        // Too many digits map to -1 or LLONG_MAX, both of which fall outside the range checked
        // below.
        const long long n = fits ? ValueOf(d) : (d.negative ? -1 : LLONG_MAX);
        config.countFound = true;
        // Example: "N=3;" gives 3 items and 3 files; "N=0;" gives 0 items but 1 file; "N=12;" and
        // "N=-2;" give 1 item; non-digits read as 0.
        config.itemCount = (n < 0 || n >= 8) ? 1u : static_cast<std::uint32_t>(n);
        config.fileCount = config.itemCount == 0 ? 1u : config.itemCount;
    } else {
        config.errors << QStringLiteral("The count of file is error!");
    }
    // Without a count item no list item is taken (N keeps the value the dialog starts with, 0).

    const auto cur = ListText(text, "CurUrl");
    if (!cur) config.errors << QStringLiteral("The format 0f CurUrl in the file is error!");
    const auto torrent = ListText(text, "TorrentUrl");
    if (!torrent) config.errors << QStringLiteral("The format 0f TorrentUrl in the file is error!");

    if (config.countFound) {
        // A missing list is passed as empty, so it takes no item and leaves its entries unset.
        TakeItems(cur.value_or(std::string_view{}), config.itemCount, "CurUrl", config.curUrl, config.errors);
        TakeItems(torrent.value_or(std::string_view{}), config.itemCount, "TorrentUrl", config.torrentUrl,
                  config.errors);
    }
    return config;
}

void ApplyServerConfig(const ServerConfig& config, DownloadFileList& files, DownloadSettings& settings)
{
    if (config.countFound) {
        settings.fileCount = config.itemCount;
        files.fileCount = config.fileCount;
    }
    // Entries that were not found keep what the file list held before.
    for (int i = 0; i < kMaxPackageFiles; ++i) {
        if (config.curUrl[static_cast<std::size_t>(i)])
            files.CurUrl[static_cast<std::size_t>(i)] = *config.curUrl[static_cast<std::size_t>(i)];
        if (config.torrentUrl[static_cast<std::size_t>(i)])
            files.TorrentUrl[static_cast<std::size_t>(i)] = *config.torrentUrl[static_cast<std::size_t>(i)];
    }
}

int CompareVersion(QStringView a, QStringView b)
{
    const std::u16string_view av(a.utf16(), static_cast<std::size_t>(a.size()));
    const std::u16string_view bv(b.utf16(), static_cast<std::size_t>(b.size()));
    // A version a without any "." compares equal to every b.
    if (av.find(u'.') == std::u16string_view::npos) return 0;

    std::size_t aPos = 0;
    std::size_t cursor = 0;
    std::u16string_view bPart; // stays as it was when b's "." is at offset 0
    for (;;) {
        const std::size_t aDot = av.find(u'.', aPos);
        // Example: "1.2" against "1.3": parts "1" and "1" match, then "2" minus "3" gives -1.
        if (aDot == std::u16string_view::npos) return Difference(av.substr(aPos), bv.substr(cursor));
        const std::u16string_view aPart = av.substr(aPos, aDot - aPos);
        aPos = aDot + 1;
        const std::size_t bDot = bv.find(u'.', cursor);
        // When b has no further ".", its rest is the part and the cursor returns to 0, so a later
        // round reads b from its start; a "." at offset 0 leaves bPart as it was.
        if (bDot == std::u16string_view::npos) {
            bPart = bv.substr(cursor);
            cursor = 0;
        } else if (bDot > 0) {
            bPart = bv.substr(cursor, bDot - cursor);
            cursor = bDot + 1;
        }
        // The first part that differs decides, as a clamped difference.
        if (const int d = Difference(aPart, bPart); d != 0) return d;
    }
}

} // namespace morv::downloader
