// Helpers shared by the fingerprint tests.
#ifndef KNBT_TESTS_FINGERPRINT_TESTSUPPORT_H
#define KNBT_TESTS_FINGERPRINT_TESTSUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace knbt::fingerprint::test {

// Reads a page that is mapped without access: a real SIGSEGV on the calling thread.
void ReadForbiddenPage();

// Runs `body` in a forked child and returns its exit status (or -1 when it did not exit).
// Exit code kChildSkipped means the child could not set up what the test needs.
constexpr int kChildSkipped = 77;
int RunInChild(const std::function<int()>& body);

// A private temporary folder, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (and the folders above it) below the folder.
  void Write(const std::string& relative, const std::string& content) const;
  void MakeDir(const std::string& relative) const;

private:
  std::string path_;
};

// MD5 of the concatenated pieces, computed in one go.
std::vector<std::uint8_t> Md5Of(const std::vector<std::uint8_t>& bytes);

} // namespace knbt::fingerprint::test

#endif
