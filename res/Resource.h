// Resources compiled into the program (see knbt_embed_ini in res/CMakeLists.txt).
#ifndef KNBT_RES_RESOURCE_H
#define KNBT_RES_RESOURCE_H

#include <cstddef>
#include <memory>

namespace morv::downloader {

struct EmbeddedResource {
    int id;
    const char* type;
    const unsigned char* data;
    std::size_t size;
};

// Defined by the generated source of the program's embedded INI; a program that links none
// has no resources.
const EmbeddedResource* EmbeddedResourceTable(std::size_t* count);

// Identifier and type under which the program carries its INI text.
constexpr int kIniResourceId = 238;
constexpr const char* kIniResourceType = "FILE";

// A copy of resource `id` of type `type` followed by two zero bytes, owned by the caller;
// `size` receives its size without the zeros. No resource gives null (and size 0).
std::unique_ptr<char[]> LoadResourceToMemory(int id, const char* type, std::size_t& size);

} // namespace morv::downloader

#endif
