// The INI reader on any text: section name, key and text come from the input (split at the first
// two zero bytes). A found entry lies inside the text, in order; the value always fits the
// buffer with its terminating zero.
#include "FuzzCheck.h"
#include "res/IniReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace morv::downloader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::size_t bufferSize = data[0] % 40; // 0 included: nothing may be written then
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t a = rest.find('\0');
    const std::size_t b = a == std::string::npos ? a : rest.find('\0', a + 1);
    const std::string section = a == std::string::npos ? "Setting" : rest.substr(0, a);
    const std::string key = b == std::string::npos ? "Key" : rest.substr(a + 1, b - a - 1);
    const std::string text = b == std::string::npos ? rest : rest.substr(b + 1);
    // Exactly the text and its zero, so that reading past the end is caught.
    std::vector<char> t(text.begin(), text.end());
    t.push_back('\0');
    const int length = static_cast<int>(std::strlen(t.data()));

    int ss, se, ks, ke, vs, ve;
    if (FindIniEntry(section.c_str(), key.c_str(), t.data(), ss, se, ks, ke, vs, ve) == 1) {
        FUZZ_CHECK(0 < ss && ss <= se && se <= ks && ks <= ke + 1 && ke + 2 == vs && vs <= ve && ve <= length);
        FUZZ_CHECK(t[static_cast<std::size_t>(vs - 1)] == '=');
    } else {
        FUZZ_CHECK(ks == -1 && ke == -1 && vs == -1 && ve == -1);
    }

    std::vector<char> buffer(bufferSize + 1, '\x7f'); // one guard byte past the buffer
    const int found = ReadIniValue(section.c_str(), key.c_str(), buffer.data(), bufferSize, "default", t.data());
    FUZZ_CHECK(buffer[bufferSize] == '\x7f');
    if (bufferSize > 0) {
        FUZZ_CHECK(std::memchr(buffer.data(), 0, bufferSize) != nullptr);
        if (found == 1) {
            const std::size_t n = std::min(static_cast<std::size_t>(ve - vs), bufferSize - 1);
            FUZZ_CHECK(std::memcmp(buffer.data(), t.data() + vs, n) == 0 && buffer[n] == 0);
        }
    }
    return 0;
}
