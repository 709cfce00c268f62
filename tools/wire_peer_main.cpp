// knbt-wire-peer: writes exact bytes to a peer on loopback and records what comes back.
//
//   knbt-wire-peer --connect PORT [--send HEX]... [--wait MS] [--record FILE]
//
// Each --send writes its bytes (hex, spaces allowed) in order; then the peer reads until the
// other side closes or --wait milliseconds pass (default 2000). What was received is written
// as raw bytes to --record (or as hex to standard output); the exit code is 0 when the other
// side closed the connection, 3 when it stayed open, 2 on a usage or connect error.
#include "tools/wire_peer.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    int port = 0;
    int wait_ms = 2000;
    std::string record;
    std::vector<std::string> sends;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const a = argv[i];
        if (a == "--connect")
            port = std::atoi(argv[i + 1]);
        else if (a == "--send")
            sends.push_back(knbt::tools::from_hex(argv[i + 1]));
        else if (a == "--wait")
            wait_ms = std::atoi(argv[i + 1]);
        else if (a == "--record")
            record = argv[i + 1];
        else
            port = 0, i = argc;
    }
    if (port <= 0 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: knbt-wire-peer --connect PORT [--send HEX]... [--wait MS] [--record FILE]\n");
        return 2;
    }
    knbt::tools::WirePeer peer;
    if (!peer.connect(port)) {
        std::fprintf(stderr, "knbt-wire-peer: cannot connect to 127.0.0.1:%d\n", port);
        return 2;
    }
    for (auto const& s : sends) peer.send(s);
    bool const closed = peer.wait_closed(wait_ms);
    if (record.empty())
        std::printf("%s\n", knbt::tools::to_hex(peer.received()).c_str());
    else
        std::ofstream(record, std::ios::binary) << peer.received();
    return closed ? 0 : 3;
}
