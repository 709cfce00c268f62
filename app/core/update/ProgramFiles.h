// The process and file operations of the self-update on Linux: the program's own path, the
// exclusive copy, starting a program, and replacing the program file so that, whenever the
// process is killed, the program file is either the old build or the new verified one.
#ifndef KNBT_APP_CORE_UPDATE_PROGRAMFILES_H
#define KNBT_APP_CORE_UPDATE_PROGRAMFILES_H

#include <string>
#include <sys/types.h>

namespace morv::downloader {

// The running program's full path (from /proc/self/exe). False when it cannot be read or the
// file it ran from has been deleted or replaced since.
bool OwnProgramPath(std::string& path);

// The folder of a path ("." for a bare name) and whether this process may create, rename and
// delete files in it.
std::string FolderOf(const std::string& path);
bool FolderWritable(const std::string& folder);

// Copies `from` to `to`, failing when `to` exists; the copy gets the permission bits of `from`
// (no set-id bits) and is flushed to disk. 0 or an errno value; a failed copy leaves no file.
int CopyFileExclusive(const std::string& from, const std::string& to);

// Deletes a file; a missing file is no error. 0 or an errno value.
int RemoveFile(const std::string& path);

// Starts `path` with the caller's environment and current folder, passing on standard input,
// output and error and no other descriptor. The command line is the one argument after the
// program's name; an empty command line passes no argument. 0 or an errno value; `pid` gets the
// new process.
int StartProgram(const std::string& path, const std::string& commandLine, pid_t& pid);

// Whether a started child is up: it is still running after `graceMs`, or it ended with
// status 0 before. A child that could not run (a loader failure, a crash, any other status)
// ended with a failure. The child is reaped if it ended.
bool ChildStarted(pid_t pid, int graceMs);

// Makes sure a renamed or linked entry of `folder` is on disk.
void SyncFolder(const std::string& folder);

} // namespace morv::downloader

#endif
