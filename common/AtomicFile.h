// Replacing a file so that readers and crashes see either the old file or the whole new one.
//
// The new content goes to a temporary file beside the target ("<target>.XXXXXX"), reaches
// the disk (fsync), is renamed over the target, and the folder's entry is synced too. On any
// failure the target is untouched and the temporary file is removed. Errors are errno values
// (0 for success).
#ifndef KNBT_COMMON_ATOMICFILE_H
#define KNBT_COMMON_ATOMICFILE_H

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace knbt {

struct AtomicReplaceOptions {
    mode_t mode = 0600;
    // Runs after the new content is on disk and before the rename (tests stop writers here).
    std::function<void()> beforeRename;
};

// Writes the new content through `write` (the temporary file's descriptor; false = failed,
// with errno set) and replaces `path` with it.
int AtomicReplaceFile(const std::string& path, const std::function<bool(int fd)>& write,
                      const AtomicReplaceOptions& options = {});

// Replaces `path` with `bytes`.
int AtomicWriteFile(const std::string& path, std::string_view bytes, const AtomicReplaceOptions& options = {});

// Moves the finished file `from` over `to` with the same guarantee, giving it `mode`. Across
// file systems, where rename cannot move it, `to` is replaced with a copy and `from` removed.
int AtomicMoveFile(const std::string& from, const std::string& to, mode_t mode);

// Writes all of `size` bytes to `fd`, going on after interruptions. False with errno set.
bool WriteAllTo(int fd, const void* data, std::size_t size);

} // namespace knbt

#endif
