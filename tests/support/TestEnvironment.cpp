#include "support/TestEnvironment.h"

#include "support/TempDir.h"

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace knbt::test {

namespace {

// The process's own folder; a forked child that ends normally leaves it to its parent.
struct EnvironmentRoot {
    pid_t owner = ::getpid();
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    ~EnvironmentRoot()
    {
        if (::getpid() != owner) static_cast<void>(dir.release());
    }
};

TestPaths MakePaths()
{
    static EnvironmentRoot environment;
    const std::string root = environment.dir->path();
    TestPaths p{root + "/state/knbtlog.knbt", root + "/state/crash", root + "/data/mvbt"};
    ::setenv("KNBT_ENGINE_CONFIG", (root + "/engine.conf").c_str(), 1);
    ::setenv("KNBT_EXCEPTION_LOG", p.exceptionLog.c_str(), 1);
    ::setenv("KNBT_CRASH_DIR", p.crashDir.c_str(), 1);
    ::setenv("KNBT_PEER_LOG_DIR", p.peerLogDir.c_str(), 1);
    ::setenv("KNBT_DHT_ROUTERS", "127.0.0.1:1", 1);
    ::setenv("KNBT_DHT_NODES", "127.0.0.1:2,127.0.0.1:3", 1);
    ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    // The program's runtime folder is private and must exist; without it the single instance
    // would fall back to a folder under the shared /tmp that another run may have left.
    const std::string runtime = root + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    return p;
}

const TestPaths g_paths = MakePaths();

} // anonymous namespace

const TestPaths& Paths()
{
    return g_paths;
}

} // namespace knbt::test
