#include "TestSupport.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace knbt::fingerprint::test {

void ReadForbiddenPage()
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    void* page =
        mmap(nullptr, static_cast<std::size_t>(pageSize), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    const volatile char* forbidden = static_cast<const volatile char*>(page);
    static_cast<void>(*forbidden);
    munmap(page, static_cast<std::size_t>(pageSize));
}

int RunInChild(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void WriteBelow(const knbt::test::TempDir& root, const std::string& relative, const std::string& content)
{
    const std::filesystem::path file = std::filesystem::path(root.path()) / relative;
    std::filesystem::create_directories(file.parent_path());
    knbt::test::WriteFile(file.string(), content);
}

std::vector<std::uint8_t> Md5Of(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
    digest.resize(length);
    return digest;
}

} // namespace knbt::fingerprint::test
