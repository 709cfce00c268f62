#include "engine/LibraryHooks.h"

#include "engine/PathHelpers.h"
#include "engine/TextConvert.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include "libtorrent/write_resume_data.hpp"

namespace knbt {

namespace lt = libtorrent;

namespace {

// Resume files asked for and not yet written, by info-hash: the alert may come after the
// downloader that asked for it has been released. Never destroyed: the alert thread runs until
// the process is gone.
struct PendingResumeFiles {
    std::mutex lock;
    std::map<lt::info_hash_t, std::u16string> paths;
};

PendingResumeFiles& Pending()
{
    static auto* pending = new PendingResumeFiles;
    return *pending;
}

std::u16string FolderOf(const std::u16string& path)
{
    const auto slash = path.rfind(u'/');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

bool WriteFile(const std::string& path, const std::vector<char>& bytes)
{
    const std::string temp = path + ".part";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // anonymous namespace

void SetCpuYieldCells(int period, int sleepMs)
{
    // Waits for the library adjustments: set cpu_yield_period = period and
    // cpu_yield_sleep_ms = sleepMs, each under its cell's lock. The library has no such cells
    // yet, so its loops do not yield.
    (void)period;
    (void)sleepMs;
}

void AddHoleServer(lt::session& session, const char* address, int port)
{
    // Waits for the UDP peer introduction: session.add_hole_server(address, port). Until it is
    // in the library no introduction server is known to the session.
    (void)session;
    (void)address;
    (void)port;
}

void ReadEngineByteCounters(KNBT_ENGINE_BYTE_COUNTERS& counters)
{
    // Waits for the library adjustments: copy the three EngineByteCounters totals (web seed,
    // uTP, TCP) with atomic 64-bit loads. Until then nothing counts them.
    counters = KNBT_ENGINE_BYTE_COUNTERS{0, 0, 0};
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
    // The library adjustments make the torrent write `resume_file_path` itself on this call;
    // until they land the engine writes the library's resume data to the file when the alert
    // brings it (OnResumeDataAlert). Then the pending table and the alert go.
    {
        PendingResumeFiles& pending = Pending();
        std::lock_guard<std::mutex> guard(pending.lock);
        pending.paths[torrent.info_hashes()] = path;
    }
    torrent.save_resume_data(lt::torrent_handle::flush_disk_cache);
}

void OnResumeDataAlert(const lt::save_resume_data_alert& alert)
{
    std::u16string path;
    {
        PendingResumeFiles& pending = Pending();
        std::lock_guard<std::mutex> guard(pending.lock);
        const auto it = pending.paths.find(alert.params.info_hashes);
        if (it == pending.paths.end()) return;
        path = std::move(it->second);
        pending.paths.erase(it);
    }
    const std::u16string folder = FolderOf(path);
    if (!folder.empty()) create_directory_recursive(folder.c_str());
    WriteFile(WideToUtf8(path), lt::write_resume_data_buf(alert.params));
}

} // namespace knbt
