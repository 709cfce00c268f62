// A torrent archive from the server: whatever the zip holds, at most the one expected torrent is
// written into the folder, never anything else or anywhere else, and never more than the cap.
#include "FuzzCheck.h"
#include "app/core/TorrentArchive.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace morv::downloader;
namespace fs = std::filesystem;

namespace {

std::string g_root;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/knbt-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_root = pattern;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string zip = g_root + "/Game1.zip";
    const std::string folder = g_root + "/work/inner";
    std::error_code ec;
    fs::remove_all(g_root + "/work", ec);
    fs::create_directories(folder);
    if (FILE* f = std::fopen(zip.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    QString error;
    const bool ok = UnzipToFolder(QString::fromStdString(zip), QString::fromStdString(folder),
                                  QStringLiteral("Game1.torrent"), &error);
    // Nothing beside the folder, and in it at most the torrent.
    for (const auto& e : fs::recursive_directory_iterator(g_root + "/work")) {
        const std::string path = e.path().string();
        if (path == folder) continue;
        if (path != folder + "/Game1.torrent") {
            std::fprintf(stderr, "unexpected file written: %s\n", path.c_str());
            std::abort();
        }
        FUZZ_CHECK(e.is_regular_file() && !e.is_symlink());
        FUZZ_CHECK(e.file_size() <= kArchiveMaxTorrentBytes);
    }
    if (ok) FUZZ_CHECK(fs::exists(folder + "/Game1.torrent"));
    unlink(zip.c_str());
    return 0;
}
