// Writes the program's freedesktop desktop entry at build time. It links the same embedded INI
// as the program and reads it with the program's own reader, so the menu shows the product
// title that the window's caption shows. The title is taken as UTF-8, which is what the program
// shows under a UTF-8 or C locale; a byte that is not UTF-8 becomes U+FFFD. The Exec line is
// left as @KNBT_EXEC@: the install puts the installed program's absolute path there.
//
//   knbt_desktop_entry OUTPUT
#include "platform/TextCodec.h"
#include "res/IniDefaults.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// A desktop entry's string value: one line, with the backslash and white space at its start
// escaped.
std::string EntryValue(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case ' ': out += out.empty() ? "\\s" : " "; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: knbt_desktop_entry OUTPUT\n");
        return 2;
    }
    using namespace morv;
    const std::string title = platform::WStringToString(
        platform::StringToWString(downloader::ReadEmbeddedIniValue(downloader::kIniProductTitle),
                                  platform::kCodePageUtf8),
        platform::kCodePageUtf8);

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name="
        << EntryValue(title)
        << "\n"
           "Exec=@KNBT_EXEC@\n"
           "Icon=knbt-downloader\n"
           "Terminal=false\n"
           "Categories=Network;FileTransfer;\n"
           "StartupWMClass=knbt-downloader\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "knbt_desktop_entry: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
