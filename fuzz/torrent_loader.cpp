// The engine's torrent loader on outside bytes: names and paths in any code page the file
// declares. Every file of an accepted torrent must land inside the save folder.
#include "FuzzCheck.h"
#include "engine/Torrent.h"

#include <clocale>
#include <cstdint>
#include <string>

namespace {

// True when `path` is `root` followed by '/' and plain path elements (no empty, "." or "..").
bool InsideFolder(const std::string& path, const std::string& root)
{
    if (path.compare(0, root.size() + 1, root + "/") != 0) return false;
    std::size_t start = root.size() + 1;
    for (;;) {
        const std::size_t end = path.find('/', start);
        const std::string element = path.substr(start, end == std::string::npos ? end : end - start);
        if (element.empty() || element == "." || element == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The ANSI code page of a user whose locale is UTF-8.
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 1 << 20) return 0;
    auto* torrent = new knbt::Torrent;
    if (torrent->LoadFromBuffer(reinterpret_cast<const char*>(data), static_cast<std::int32_t>(size), 0) == 1) {
        const std::string root = "/save/folder";
        const auto& files = torrent->Info()->files();
        for (const auto i : files.file_range()) {
            const std::string path = files.file_path(i, root);
            if (!InsideFolder(path, root)) {
                std::fprintf(stderr, "file %d leaves the save folder: %s\n", static_cast<int>(i), path.c_str());
                std::abort();
            }
        }
        FUZZ_CHECK(torrent->GetName() != nullptr);
        FUZZ_CHECK(torrent->Info()->name().find('/') == std::string::npos);
    }
    torrent->Release();
    return 0;
}
