#include "engine/LibraryHooks.h"

#include "btcore/byte_counters.hpp"
#include "btcore/cpu_yield.hpp"
#include "btcore/resume_file.hpp"
#include "btcore/root_folder.hpp"

#include <chrono>

namespace knbt {

namespace lt = libtorrent;

void SetCpuYieldCells(int period, int sleepMs)
{
    lt::aux::cpu_yield_period.set(period);
    lt::aux::cpu_yield_sleep_ms.set(sleepMs);
}

void SetProtocolString(lt::session& session, const char* text)
{
    session.set_protocol_string(text);
}

void SetEngineTorrentParams(lt::add_torrent_params& params, bool customProtocol, bool compression,
                            const std::u16string& resumeFilePath)
{
    params.use_custom_protocol = customProtocol;
    params.allow_block_compression = compression;
    params.resume_file_path = resumeFilePath;
}

bool RenameTorrentRootFolder(lt::torrent_info& torrent, const std::string& name)
{
    return lt::aux::rename_root_folder(torrent, name);
}

void AddHoleServer(lt::session& session, const char* address, int port)
{
    // The caller has checked the address text, so the library's parser does not throw here.
    session.add_hole_server(address, port);
}

void ReadEngineByteCounters(KNBT_ENGINE_BYTE_COUNTERS& counters)
{
    const lt::aux::EngineByteCounters& totals = lt::aux::engine_byte_counters();
    counters.webSeedBytes = totals.web_seed.load();
    counters.utpBytes = totals.utp.load();
    counters.tcpBytes = totals.tcp.load();
}

void SetResumeData(lt::add_torrent_params& params, std::vector<char> bytes)
{
    // The library reads the raw bytes when the torrent is added. The engine's parameters win
    // over the file's flags and limits.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    params.resume_data = std::move(bytes);
    params.flags |= lt::torrent_flags::override_resume_data;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

void RequestResumeFile(const lt::torrent_handle& torrent, const std::u16string& path)
{
    // The torrent writes its resume file (its `resume_file_path`) itself, on the network
    // thread, after the disk has written what was queued; no alert follows a save that
    // succeeds, so the request is counted for WaitForResumeFile.
    lt::aux::note_resume_file_request(path);
    torrent.save_resume_data(lt::torrent_handle::flush_disk_cache);
}

bool WaitForResumeFile(const std::u16string& path, int timeoutMs)
{
    return lt::aux::wait_for_resume_file(path, std::chrono::milliseconds(timeoutMs));
}

} // namespace knbt
