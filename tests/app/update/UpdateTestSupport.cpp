#include "UpdateTestSupport.h"

#include "app/core/update/SignedBuild.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace knbt::test {

std::string SignWith(const std::string& program, const std::string& version, const std::string& keyPath,
                     const std::string& certPath)
{
    std::string key, cert, signedFile, error;
    if (!morv::downloader::ReadWholeFile(keyPath, key) || !morv::downloader::ReadWholeFile(certPath, cert) ||
        !morv::downloader::SignBuild(program, version, key, cert, signedFile, error)) {
        throw std::runtime_error("cannot sign with " + keyPath + ": " + error);
    }
    return signedFile;
}

namespace {

// Waits for `pid` until `limit`; kills its process group when it does not end in time.
bool WaitOrKillGroup(pid_t pid, Clock::duration limit, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

bool RunProgramTree(const std::string& program, const std::string& commandLine,
                    const std::vector<std::string>& environment, const std::string& output, Clock::duration limit)
{
    std::vector<std::string> args = {program};
    if (!commandLine.empty()) args.push_back(commandLine);
    std::vector<std::string> env = environment;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(env); // the first entry of a name wins in getenv
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    // A reaper in its own process group: orphans of the program tree become its children, so it
    // ends exactly when the whole tree has ended, and a timeout kills the group.
    const pid_t reaper = fork();
    if (reaper == 0) {
        setpgid(0, 0);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // None of the test's descriptors (a lock the test holds, say) lives on in the tree.
        close_range(3, ~0u, 0);
        pid_t child = 0;
        if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            _exit(3);
        }
        int status = 0;
        while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {}
        _exit(0);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (reaper < 0) return false;
    setpgid(reaper, reaper);
    int status = 0;
    return WaitOrKillGroup(reaper, limit, status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RunCommand(const std::vector<std::string>& argvIn, Clock::duration limit)
{
    std::vector<std::string> args = argvIn;
    std::vector<char*> argv = Pointers(args);
    pid_t pid = 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int error = posix_spawn(&pid, args[0].c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0) return -1;
    int status = 0;
    if (!WaitOrKillGroup(pid, limit, status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace knbt::test
