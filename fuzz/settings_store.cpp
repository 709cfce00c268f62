// The settings store reading a file that anyone with the user's rights may have damaged.
// Values read fit the caller's buffer; a value written afterwards reads back exactly.
#include "FuzzCheck.h"
#include "platform/SettingsStore.h"

#include <glog/logging.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace morv::platform;

namespace {

std::string g_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FLAGS_minloglevel = 3; // damaged files are logged on every run otherwise
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/knbt-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_path = pattern + "/settings";
    // The folder goes with all that the store left in it (the lock, a damaged file set aside).
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_path.substr(0, g_path.rfind('/')), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 16) return 0;
    if (FILE* f = std::fopen(g_path.c_str(), "wb")) {
        if (size > 0) // the empty input comes with a null pointer
            std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    SettingsStore store(g_path);
    const char* const keys[] = {"Software\\Morvane\\VekoDownloader\\Setting", "A", "a\\B"};
    const char* const names[] = {"", "v", "Path"};
    for (const char* key : keys) {
        store.OpenKey(key);
        for (const char* name : names) {
            std::uint32_t type = 0, size8 = 8;
            char small[9];
            std::memset(small, 0x55, sizeof(small));
            const RegResult r = store.QueryValue(key, name, &type, small, &size8);
            if (r == RegResult::Ok) FUZZ_CHECK(size8 <= 8);
            if (r == RegResult::MoreData) FUZZ_CHECK(size8 > 8 && small[0] == 0x55);
            FUZZ_CHECK(small[8] == 0x55);
        }
    }
    // A change on top of whatever was read.
    const std::string bytes(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    bool created = false;
    FUZZ_CHECK(store.CreateKey("A\\New", &created) == RegResult::Ok);
    FUZZ_CHECK(store.SetValue("a\\new", "Bytes", kRegBinary, bytes.data(), static_cast<std::uint32_t>(bytes.size())) ==
               RegResult::Ok);
    char back[64];
    std::uint32_t type = 0, backSize = sizeof(back);
    FUZZ_CHECK(store.QueryValue("A\\NEW", "bytes", &type, back, &backSize) == RegResult::Ok);
    FUZZ_CHECK(type == kRegBinary && backSize == bytes.size() && std::memcmp(back, bytes.data(), bytes.size()) == 0);
    return 0;
}
