// Reading a whole file with an upper bound on its size, for files that others may have written
// (resume files, saved state): a file larger than the bound is refused, never read in part.
#ifndef KNBT_COMMON_FILEREAD_H
#define KNBT_COMMON_FILEREAD_H

#include <cstdint>
#include <string>
#include <vector>

namespace knbt {

// The engine's bound for bencoded files (resume files, the DHT state).
constexpr std::int64_t kMaxBencodedFileSize = 8000000;

enum class FileReadResult {
    Read,     // `bytes` holds the whole file (an empty file gives no bytes)
    Absent,   // no such file
    TooLarge, // larger than the bound
    Failed,   // not a regular file, or it cannot be opened or read completely
};

// Reads the whole regular file `path` into `bytes` when it holds at most `maxSize` bytes.
// `bytes` is left empty unless the result is Read.
FileReadResult ReadBoundedFile(const std::string& path, std::int64_t maxSize, std::vector<char>& bytes);

} // namespace knbt

#endif
