#include "res/Resource.h"

#include <cstring>

namespace morv::downloader {

// Weak, so that a program (or test) without an embedded INI still links and sees no text.
__attribute__((weak)) const EmbeddedResource* EmbeddedResourceTable(std::size_t* count);

std::unique_ptr<char[]> LoadResourceToMemory(int id, const char* type, std::size_t& size)
{
    size = 0;
    if (EmbeddedResourceTable == nullptr || type == nullptr) return nullptr;
    std::size_t count = 0;
    const EmbeddedResource* table = EmbeddedResourceTable(&count);
    for (std::size_t i = 0; i < count; ++i) {
        const EmbeddedResource& r = table[i];
        if (r.id != id || std::strcmp(r.type, type) != 0) continue;
        std::unique_ptr<char[]> copy(new char[r.size + 2]);
        std::memcpy(copy.get(), r.data, r.size);
        copy[r.size] = 0;
        copy[r.size + 1] = 0;
        size = r.size;
        return copy;
    }
    return nullptr;
}

} // namespace morv::downloader
