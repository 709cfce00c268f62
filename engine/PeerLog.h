// The peer log: about once a minute, one line per connected peer of the queried downloader,
// appended to knbtpeerlog.txt in the peer-log folder. Driven by the state query on the
// application's UI thread; its clock and flags are process-wide and take no lock.
#ifndef KNBT_ENGINE_PEERLOG_H
#define KNBT_ENGINE_PEERLOG_H

#include "engine/knbt.h"

#include <ctime>
#include <functional>
#include <string>

namespace knbt {

// One peer line, CR LF at its end; the fixed texts are GBK bytes, the address and client the
// entry's bytes, taken literally.
std::string FormatPeerLine(const KNBT_PEER_INFO& peer);

class PeerLog {
public:
    using Clock = std::function<std::time_t()>;
    using ListSource = std::function<KNBT_PEER_INFO_LIST*(KNBT_DOWNLOADER)>;

    PeerLog(std::string folder, Clock clock, ListSource source);

    // The peer-log step of one state query for `handle`.
    void Step(KNBT_DOWNLOADER handle);

    // Appends one line of the engine's own (a download's failure and its cause). Any thread:
    // it touches only the file, which is opened for appending and written in one piece.
    void Note(const std::string& line) const;

    std::string FilePath() const { return folder_ + "/knbtpeerlog.txt"; }

    // The process's peer log, in the configured folder, on the C clock and the interface's list.
    static PeerLog& Instance();

private:
    bool Append(const std::string& text) const;
    void MakeFolder() const;

    std::string folder_;
    Clock clock_;
    ListSource source_;
    bool separatorWritten_ = false;
    bool clockStarted_ = false;
    std::time_t lastDump_ = 0;
};

} // namespace knbt

#endif
