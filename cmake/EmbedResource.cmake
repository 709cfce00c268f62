# Writes a C++ source that holds the bytes of one file as an embedded resource.
# Run as: cmake -DINPUT=<file> -DOUTPUT=<source> -DRES_ID=<number> -DRES_TYPE=<name> -P EmbedResource.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
if(size EQUAL 0)
  set(bytes "0")
else()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include \"res/Resource.h\"

namespace morv::downloader {
namespace {
const unsigned char kBytes[] = {
    ${bytes}
};
const EmbeddedResource kTable[] = {{${RES_ID}, \"${RES_TYPE}\", kBytes, ${size}}};
} // namespace

const EmbeddedResource* EmbeddedResourceTable(std::size_t* count)
{
    *count = sizeof(kTable) / sizeof(kTable[0]);
    return kTable;
}

} // namespace morv::downloader
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
