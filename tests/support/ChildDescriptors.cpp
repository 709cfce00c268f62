/*
 * Supplies the pieces for tests of which descriptors a started child inherits.
 * InheritableDescriptors keeps a socket and a pipe open without close-on-exec,
 * WriteDescriptorLister writes a shell script to use as the child, and ExtraDescriptors reduces
 * that script's listing to the entries beyond the standard streams.
 */
#include "support/ChildDescriptors.h"

#include "support/TempDir.h"

#include <fcntl.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace knbt::test {

InheritableDescriptors::InheritableDescriptors()
{
    // Only opened: the socket is never bound or connected.
    fds_[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    // pipe fills fds_[1] with the read end and fds_[2] with the write end.
    if (fds_[0] < 0 || ::pipe(fds_ + 1) != 0) throw std::runtime_error("cannot open the inheritable descriptors");
}

InheritableDescriptors::~InheritableDescriptors()
{
    // Entries still at -1 are skipped.
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

bool InheritableDescriptors::Unchanged() const
{
    for (int fd : fds_) {
        const int flags = ::fcntl(fd, F_GETFD);
        // F_GETFD fails on a closed descriptor, so a closed descriptor and a close-on-exec one
        // both count as changed.
        if (flags < 0 || (flags & FD_CLOEXEC) != 0) return false;
    }
    return true;
}

void WriteDescriptorLister(const std::string& script)
{
    // Each output goes to a part file first, so that a waiting test never reads half of it.
    const auto writeWhole = [&script](const std::string& command, const std::string& suffix) {
        // Each path is wrapped in single quotes so spaces stay inside one word; for script
        // /tmp/x/lister the listing line is: ls -ln /proc/self/fd > '/tmp/x/lister.fds.part' && mv
        // '/tmp/x/lister.fds.part' '/tmp/x/lister.fds'.
        const std::string file = "'" + script + suffix;
        return command + " > " + file + ".part' && mv " + file + ".part' " + file + "'\n";
    };
    WriteFile(script, "#!/bin/sh\n" + writeWhole("printf '%s\\n' \"$@\"", ".args") +
                          writeWhole("ls -ln /proc/self/fd", ".fds"));
    // 0700 lets the owner run the script as a program.
    if (::chmod(script.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + script + " executable");
}

std::vector<std::string> ExtraDescriptors(const std::string& listing)
{
    // An ls -ln entry ends in "<number> -> <target>"; the greedy prefix takes everything before
    // it.
    static const std::regex entry(R"(.* (\d+) -> (.*))");
    static const std::regex listedFolder(R"(/proc/\d+/fd)");
    std::vector<std::string> extra;
    std::istringstream lines(listing);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (!std::regex_match(line, m, entry)) continue; // the "total" line
        const std::string target = m[2];
        // Skips the standard streams and the descriptor that ls opened on its own /proc/<pid>/fd
        // to read the listing.
        if (std::stoi(m[1]) <= 2 || std::regex_match(target, listedFolder)) continue;
        extra.push_back(m[1].str() + " -> " + target);
    }
    return extra;
}

} // namespace knbt::test
