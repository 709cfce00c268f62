// Two engines behind two NAT routers exchange a torrent over uTP, thanks to an introduction.
//
// Namespaces made and removed by the test (names carry the pid):
//   pub  the "internet": routes between the routers, hosts the introduction server 10.99.1.1
//   ra   router A: public 10.99.1.2, private 192.168.1.1; masquerades, drops unsolicited
//   rb   router B: public 10.99.2.2, private 192.168.2.1; the same
//   a    downloader 192.168.1.2, port 6881, told only the seed's public endpoint
//   b    seed 192.168.2.2, port 6882, told nothing; it learns of the downloader only from the
//        introduction server
// If both sides were told each other's endpoint, their simultaneous uTP attempts could open
// the NATs without any help; telling one side only makes the introduction necessary: the
// downloader's own attempts die at the seed's router until the introduced seed has sent
// towards it.
#include "peer_test_support.hpp"

#include "libtorrent/bencode.hpp"
#include "libtorrent/create_torrent.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace knbt::test;

namespace {

// Runs a shell command quietly; a failure names the command.
bool run(std::string const& cmd)
{
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return true;
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return false;
}

// Gives this process a mount namespace of its own with an empty /run/netns, so the named
// namespaces of the test are seen by nobody else, vanish with the process even if it
// crashes, and can be made without root inside a user namespace (scripts/test uses
// `unshare -rn` when it does not run as root).
bool private_netns_folder(std::string& why)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        why = std::string("no mount namespace for the test: ") + std::strerror(errno);
        return false;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        (::mkdir("/run/netns", 0755) != 0 && errno != EEXIST) ||
        ::mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=0755") != 0) {
        why = std::string("no private /run/netns for the test: ") + std::strerror(errno);
        return false;
    }
    return true;
}

class NatTraversal : public ::testing::Test {
protected:
    void SetUp() override
    {
        prefix = "knbt" + std::to_string(::getpid());
        std::string why;
        if (!private_netns_folder(why)) GTEST_SKIP() << why;
        if (!run("ip netns add " + ns("pub")))
            GTEST_SKIP() << "the kernel refuses network namespaces here (ip netns add failed)";
        made.push_back(ns("pub"));
        for (char const* n : {"ra", "rb", "a", "b"}) {
            ASSERT_TRUE(run("ip netns add " + ns(n))) << n;
            made.push_back(ns(n));
        }
        ASSERT_TRUE(build_network());
    }

    void TearDown() override
    {
        for (pid_t pid : children) {
            ::kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        for (auto const& n : made) run("ip netns del " + n);
    }

    std::string ns(std::string const& n) const { return prefix + n; }

    bool in(std::string const& n, std::string const& cmd) { return run("ip netns exec " + ns(n) + " " + cmd); }

    bool link(std::string const& a, std::string const& a_if, std::string const& b, std::string const& b_if)
    {
        return run("ip link add " + a_if + " netns " + ns(a) + " type veth peer name " + b_if + " netns " + ns(b));
    }

    bool router_rules(std::string const& n, std::string const& pub_if, std::string const& priv_if)
    {
        std::string const rules = "table ip nat {\n"
                                  " chain post { type nat hook postrouting priority srcnat; oifname \"" +
                                  pub_if +
                                  "\" masquerade; }\n"
                                  "}\n"
                                  "table inet filter {\n"
                                  " chain forwarding { type filter hook forward priority 0; policy drop;\n"
                                  "  ct state established,related accept; iifname \"" +
                                  priv_if +
                                  "\" accept; }\n"
                                  " chain inbound { type filter hook input priority 0; policy drop;\n"
                                  "  ct state established,related accept; iifname \"lo\" accept; }\n"
                                  "}\n";
        std::string const file = work / (n + ".nft");
        std::ofstream(file) << rules;
        return in(n, "nft -f " + file);
    }

    bool build_network()
    {
        bool ok = link("pub", "pa", "ra", "wan") && link("pub", "pb", "rb", "wan") && link("ra", "lan", "a", "eth0") &&
                  link("rb", "lan", "b", "eth0");
        for (char const* n : {"pub", "ra", "rb", "a", "b"}) ok = ok && in(n, "ip link set lo up");
        ok = ok && in("pub", "ip addr add 10.99.1.1/24 dev pa") && in("pub", "ip link set pa up") &&
             in("pub", "ip addr add 10.99.2.1/24 dev pb") && in("pub", "ip link set pb up") &&
             in("pub", "sysctl -qw net.ipv4.ip_forward=1") && in("ra", "ip addr add 10.99.1.2/24 dev wan") &&
             in("ra", "ip link set wan up") && in("ra", "ip addr add 192.168.1.1/24 dev lan") &&
             in("ra", "ip link set lan up") && in("ra", "ip route add default via 10.99.1.1") &&
             in("ra", "sysctl -qw net.ipv4.ip_forward=1") && in("rb", "ip addr add 10.99.2.2/24 dev wan") &&
             in("rb", "ip link set wan up") && in("rb", "ip addr add 192.168.2.1/24 dev lan") &&
             in("rb", "ip link set lan up") && in("rb", "ip route add default via 10.99.2.1") &&
             in("rb", "sysctl -qw net.ipv4.ip_forward=1") && in("a", "ip addr add 192.168.1.2/24 dev eth0") &&
             in("a", "ip link set eth0 up") && in("a", "ip route add default via 192.168.1.1") &&
             in("b", "ip addr add 192.168.2.2/24 dev eth0") && in("b", "ip link set eth0 up") &&
             in("b", "ip route add default via 192.168.2.1");
        return ok && router_rules("ra", "wan", "lan") && router_rules("rb", "wan", "lan");
    }

    pid_t spawn(std::string const& n, std::vector<std::string> args, std::string const& out, std::string const& err)
    {
        std::vector<std::string> full = {"ip", "netns", "exec", ns(n)};
        full.insert(full.end(), args.begin(), args.end());
        pid_t const pid = ::fork();
        if (pid == 0) {
            int const o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int const e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv;
            for (auto& s : full) argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        children.push_back(pid);
        return pid;
    }

    std::string slurp(std::string const& path) const
    {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string prefix;
    std::vector<std::string> made;
    std::vector<pid_t> children;
    TempDir work;
};

TEST_F(NatTraversal, PeersBehindTwoNatsCompleteTheTorrentOverUtp)
{
    std::string const seed_dir = work / "seed";
    std::string const down_dir = work / "down";
    ASSERT_TRUE(run("mkdir -p " + seed_dir + " " + down_dir));
    auto ti = make_torrent(seed_dir, "payload", 2 * 1024 * 1024, 99);
    std::string const torrent = work / "payload.torrent";
    {
        std::string buf;
        lt::bencode(std::back_inserter(buf), lt::create_torrent(*ti).generate());
        WriteFile(torrent, buf);
    }

    std::string const log = work / "";
    spawn("pub", {KNBT_INTRODUCTION_SERVER, "--listen", "10.99.1.1:8080"}, log + "server.out", log + "server.err");
    spawn("b",
          {KNBT_NAT_PEER, "--listen", "0.0.0.0:6882", "--torrent", torrent, "--save", seed_dir, "--server",
           "10.99.1.1:8080", "--seed", "--timeout", std::to_string(int(60 * TimeScale()))},
          log + "seed.out", log + "seed.err");
    // The downloader asks for an introduction once per peer: the server must know the seed by
    // then, or a slow start of the seed (a loaded machine) leaves nobody to introduce.
    auto const known_by = Deadline(std::chrono::seconds(30));
    while (slurp(log + "server.err").find("client 10.99.2.2:") == std::string::npos &&
           std::chrono::steady_clock::now() < known_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(slurp(log + "server.err").find("client 10.99.2.2:"), std::string::npos)
        << "the seed never reached the introduction server\n"
        << slurp(log + "server.err");

    pid_t const down =
        spawn("a",
              {KNBT_NAT_PEER, "--listen", "0.0.0.0:6881", "--torrent", torrent, "--save", down_dir, "--server",
               "10.99.1.1:8080", "--peer", "10.99.2.2:6882", "--timeout", std::to_string(int(45 * TimeScale()))},
              log + "down.out", log + "down.err");

    int status = 0;
    ASSERT_EQ(::waitpid(down, &status, 0), down);
    children.erase(std::find(children.begin(), children.end(), down));
    std::string const result = slurp(log + "down.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "downloader did not finish\n--- server\n"
        << slurp(log + "server.err") << "\n--- downloader (tail)\n"
        << slurp(log + "down.err").substr(0, 20000);
    EXPECT_NE(result.find("finished utp=1 tcp=0"), std::string::npos) << result;
    // The seed was told nothing: it tried the downloader's public endpoint only because the
    // server introduced them, and that attempt opened its NAT for the downloader.
    std::string const seed_out = slurp(log + "seed.out");
    EXPECT_NE(seed_out.find("attempt 10.99.1.2:6881 utp"), std::string::npos) << seed_out;
    EXPECT_EQ(ReadFile(down_dir + "/payload"), ReadFile(seed_dir + "/payload"));
    EXPECT_NE(slurp(log + "server.err").find("introducing"), std::string::npos);
}

} // namespace
