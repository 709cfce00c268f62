#include "app/core/update/ProgramFiles.h"

#include "common/AtomicFile.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace morv::downloader {

bool OwnProgramPath(std::string& path)
{
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() - 1) return false;
    std::string link(buffer.data(), static_cast<std::size_t>(n));
    // The kernel marks a program whose file was removed or replaced while it runs.
    static const std::string deleted = " (deleted)";
    if (link.size() > deleted.size() && link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0) {
        struct stat running {
        }, named{};
        if (stat("/proc/self/exe", &running) != 0 || stat(link.c_str(), &named) != 0 ||
            running.st_ino != named.st_ino || running.st_dev != named.st_dev) {
            return false;
        }
    }
    path = std::move(link);
    return true;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool FolderWritable(const std::string& folder)
{
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

int CopyFileExclusive(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno ? errno : EINVAL;
        close(in);
        return error;
    }
    const mode_t mode = st.st_mode & 0777;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        close(in);
        return error;
    }
    int error = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        if (!knbt::WriteAllTo(out, buffer.data(), static_cast<std::size_t>(n))) {
            error = errno ? errno : EIO;
            break;
        }
    }
    // The mode is set after the bytes: the umask applies to creation, not to fchmod.
    if (error == 0 && (fchmod(out, mode) != 0 || fsync(out) != 0)) error = errno;
    if (close(out) != 0 && error == 0) error = errno;
    close(in);
    if (error != 0) unlink(to.c_str());
    return error;
}

int RemoveFile(const std::string& path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

int StartProgram(const std::string& path, const std::string& commandLine, pid_t& pid)
{
    std::vector<char*> argv;
    std::string name = path;
    std::string argument = commandLine;
    argv.push_back(name.data());
    if (!argument.empty()) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The child gets standard input, output and error only: the engine's sockets and whatever
    // else this process holds would otherwise live on in the update copy and the restarted
    // program, a listening port that nobody serves among them.
    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    if (error != 0) return error;
    error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // posix_spawn reports a failed exec (missing file, not executable, not a program) itself.
    if (error == 0) error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

bool ChildStarted(pid_t pid, int graceMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SyncFolder(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

} // namespace morv::downloader
