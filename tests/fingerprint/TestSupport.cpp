/*
 * Helpers for the fingerprint tests: one writes a file below a temporary folder and creates its
 * folders, the other computes an MD5 in one call through OpenSSL's EVP interface.
 */
#include "TestSupport.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace knbt::test {

// Creates every missing folder on the path before writing, so deep relative paths work.
void WriteBelow(const TempDir& root, const std::string& relative, const std::string& content)
{
    const std::filesystem::path file = std::filesystem::path(root.path()) / relative;
    std::filesystem::create_directories(file.parent_path());
    WriteFile(file.string(), content);
}

// The buffer starts at EVP_MAX_MD_SIZE and is cut to the length EVP_Digest reports, 16 bytes for
// MD5.
std::vector<std::uint8_t> Md5Of(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
    digest.resize(length);
    return digest;
}

} // namespace knbt::test
