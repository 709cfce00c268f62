// The engine's one gate to the library's additions (the patched API): every call the engine
// makes into them goes through a function here, so a change of the patches is a change in
// this one file. Thread: the caller's (the interface's threads, or the alert thread where
// noted).
#ifndef KNBT_ENGINE_LIBRARYHOOKS_H
#define KNBT_ENGINE_LIBRARYHOOKS_H

#include "engine/knbt.h"

#include <string>
#include <vector>

#include "libtorrent/add_torrent_params.hpp"
#include "libtorrent/alert_types.hpp"
#include "libtorrent/session.hpp"
#include "libtorrent/torrent_info.hpp"

namespace knbt {

// CPU-yield cells: step period and sleep of the library's long loops (100 and 1 ms).
void SetCpuYieldCells(int period, int sleepMs);

// The private protocol identifier of the custom peer wire.
void SetProtocolString(libtorrent::session& session, const char* text);

// The engine's torrent parameters: custom peer wire, compressed payloads, and the torrent's
// own resume file (empty: none).
void SetEngineTorrentParams(libtorrent::add_torrent_params& params, bool customProtocol, bool compression,
                            const std::u16string& resumeFilePath);

// The library's top-folder rename of a torrent's files (the one the torrent applies for a
// root_folder_name); false only for an empty name.
bool RenameTorrentRootFolder(libtorrent::torrent_info& torrent, const std::string& name);

// Registers a UDP peer-introduction server with the session.
void AddHoleServer(libtorrent::session& session, const char* address, int port);

// The three payload totals by connection kind.
void ReadEngineByteCounters(KNBT_ENGINE_BYTE_COUNTERS& counters);

// Hands the resume file's bytes to the library with the add parameters.
void SetResumeData(libtorrent::add_torrent_params& params, std::vector<char> bytes);

// Asks the torrent to write its resume file `path` (the `resume_file_path` it was added with)
// once its queued writes are on disk.
void RequestResumeFile(const libtorrent::torrent_handle& torrent, const std::u16string& path);

// Waits until every resume file asked for at `path` is written, for at most `timeoutMs`;
// true when none is left.
bool WaitForResumeFile(const std::u16string& path, int timeoutMs);

} // namespace knbt

#endif
