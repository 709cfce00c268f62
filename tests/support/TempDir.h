// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at scope end, and the
// small file helpers that tests use around it.
#ifndef KNBT_TESTS_SUPPORT_TEMPDIR_H
#define KNBT_TESTS_SUPPORT_TEMPDIR_H

#include <string>
#include <vector>

namespace knbt::test {

class TempDir {
public:
    TempDir();
    // Removes the folder, also what a test made read-only in it.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes `bytes` to `path`, making the folders above it; throws when it cannot.
void WriteFile(const std::string& path, const std::string& bytes);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Whether anything (also a dangling link) has that name.
bool FileExists(const std::string& path);
// The names in a folder, without "." and "..".
std::vector<std::string> ListFolder(const std::string& path);

} // namespace knbt::test

#endif
