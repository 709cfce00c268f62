#include "TestSupport.h"

#include <cstdlib>
#include <stdexcept>

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace knbt::fingerprint::test {

void ReadForbiddenPage()
{
  const long pageSize = sysconf(_SC_PAGESIZE);
  void* page = mmap(nullptr, static_cast<std::size_t>(pageSize), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

TempDir::TempDir()
{
  std::string pattern = (std::filesystem::temp_directory_path() / "knbt-fingerprint-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir()
{
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& relative, const std::string& content) const
{
  const std::filesystem::path file = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

void TempDir::MakeDir(const std::string& relative) const
{
  std::filesystem::create_directories(std::filesystem::path(path_) / relative);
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
