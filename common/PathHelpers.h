// Path helpers shared by the engine, its additions inside the BitTorrent library and the
// application. Stateless and reentrant; safe on any thread.
#ifndef KNBT_COMMON_PATHHELPERS_H
#define KNBT_COMMON_PATHHELPERS_H

#include <cstdint>
#include <string>

namespace knbt {

// HRESULT-style results of create_directory_recursive.
constexpr std::uint32_t kS_OK = 0;
constexpr std::uint32_t kE_INVALIDARG = 0x80070057;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAlreadyExists = 183;

// The folder of the running program with one trailing '/', or "" when it cannot be had.
std::string GetModuleDirectory();

// Creates `path` and any missing parents. Returns 0 on success (also when the folder exists),
// 0x80070057 for a null path or one that begins with '\', else 0x80070000 | the Windows error
// that matches the failure (3 path not found, 5 access denied, ...).
std::uint32_t create_directory_recursive(const char16_t* path);

// Windows error number for an errno value, as create_directory_recursive reports it.
std::uint32_t WindowsErrorFromErrno(int err);

// The folder part of `path` without its trailing '/': "" for a bare name, "/" for a file
// in the root.
std::string DirectoryOf(const std::string& path);

} // namespace knbt

#endif
