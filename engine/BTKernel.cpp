#include "engine/BTKernel.h"

#include "common/FileRead.h"
#include "common/PathHelpers.h"
#include "common/TextConvert.h"
#include "engine/EngineSettings.h"
#include "engine/LibraryHooks.h"
#include "engine/PeerLog.h"
#include "engine/Torrent.h"
#include "engine/TorrentFiles.h"

#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "libtorrent/alert_types.hpp"
#include "libtorrent/extensions/ut_metadata.hpp"
#include "libtorrent/extensions/ut_pex.hpp"
#include "libtorrent/fingerprint.hpp"
#include "libtorrent/posix_disk_io.hpp"
#include "libtorrent/read_resume_data.hpp"
#include "libtorrent/session_params.hpp"
#include "libtorrent/torrent_info.hpp"

namespace knbt {

namespace lt = libtorrent;

namespace {

// How long a release waits for the resume file to reach the disk.
constexpr int kResumeWaitMs = 5000;

BTKernel* g_kernel = nullptr;

std::string JoinHosts(const std::vector<std::pair<std::string, int>>& hosts)
{
    std::string text;
    for (const auto& [host, port] : hosts) {
        if (!text.empty()) text += ',';
        const bool v6 = host.find(':') != std::string::npos;
        text += (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
    return text;
}

} // anonymous namespace

bool BTKernel::ReadResumeFile(const std::string& path, std::vector<char>& bytes)
{
    return ReadBoundedFile(path, kMaxResumeFileSize, bytes) == FileReadResult::Read;
}

BTKernel* BTKernel::GetInstance(bool create)
{
    if (g_kernel == nullptr && create) {
        try {
            g_kernel = new BTKernel();
        } catch (const std::exception&) {
            g_kernel = nullptr;
        }
    }
    return g_kernel;
}

BTKernel::BTKernel()
{
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("KN", 3, 6, 0, 0));
    pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
    // Nothing listens before KNBT_Startup picks the ports, and the DHT bootstraps only from
    // the engine's own list (StartDHT), never from the library's built-in host.
    pack.set_str(lt::settings_pack::listen_interfaces, "");
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
    // Throughput: deeper request and disk queues and larger socket buffers, so a fast peer
    // is not stalled by the library's small defaults. Memory stays bounded per connection.
    pack.set_int(lt::settings_pack::max_queued_disk_bytes, 7 * 1024 * 1024);
    pack.set_int(lt::settings_pack::max_out_request_queue, 1500);
    pack.set_int(lt::settings_pack::max_peer_recv_buffer_size, 5 * 1024 * 1024);
    pack.set_int(lt::settings_pack::send_buffer_watermark, 3 * 1024 * 1024);
    pack.set_int(lt::settings_pack::send_buffer_watermark_factor, 150);
    pack.set_int(lt::settings_pack::send_not_sent_low_watermark, 512 * 1024);
    // The session params bring the library's default plugins (peer exchange, metadata
    // exchange, smart ban); its default features (UPnP, NAT-PMP, DHT, local discovery) are on.
    lt::session_params params(std::move(pack));
    // Plain file reads and writes (the library's posix back end) instead of its memory-mapped
    // files: the payload no longer counts as the process's resident memory, and reading or
    // writing it takes no page faults on a mapping (docs/engine.md, "Disk back end").
    params.disk_io_constructor = lt::posix_disk_io_constructor;
    session_ = std::make_unique<lt::session>(std::move(params));

    lt::settings_pack mask;
    mask.set_int(lt::settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::storage |
                                                    lt::alert_category::tracker | lt::alert_category::status);
    ApplySettings(mask);

    session_->add_extension(&lt::create_ut_pex_plugin);
    session_->add_extension(&lt::create_ut_metadata_plugin);

    SetCpuYieldCells(100, 1);

    running_ = true;
    stopRequest_ = false;
    std::thread(&BTKernel::AlertThreadProc, this).detach();
}

BTKernel::~BTKernel()
{
    // Never runs in practice: the kernel lives until the process ends.
    {
        std::lock_guard<std::mutex> guard(wakeLock_);
        stopRequest_ = true;
    }
    wake_.notify_all();
    while (running_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BTKernel::ApplySettings(const lt::settings_pack& pack)
{
    session_->apply_settings(pack);
}

Downloader* BTKernel::FindDownloader(KNBT_DOWNLOADER handle)
{
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const auto it = registry_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == registry_.end() ? nullptr : it->second;
}

Downloader* BTKernel::FindDownloaderByHandle(const lt::torrent_handle& torrent)
{
    for (const auto& entry : registry_)
        if (entry.second->Handle() == torrent) return entry.second;
    return nullptr;
}

bool BTKernel::ListenOn(int first, int last)
{
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces,
                 "0.0.0.0:" + std::to_string(first) + ",[::]:" + std::to_string(first));
    pack.set_int(lt::settings_pack::max_retry_port_bind, last - first);
    // A range whose ports are all taken must fail, not fall back to a port of the system's.
    pack.set_bool(lt::settings_pack::listen_system_port_fallback, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, true);
    ApplySettings(pack);
    return IsListening();
}

bool BTKernel::IsListening()
{
    return session_->is_listening();
}

void BTKernel::SetUploadRateLimit(int bytesPerSecond)
{
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond > 0 ? bytesPerSecond : 0);
    ApplySettings(pack);
}

void BTKernel::SetDownloadRateLimit(int bytesPerSecond)
{
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::download_rate_limit, bytesPerSecond > 0 ? bytesPerSecond : 0);
    ApplySettings(pack);
}

void BTKernel::SetUnchokeSlotsLimit(int count)
{
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::unchoke_slots_limit, count);
    ApplySettings(pack);
}

void BTKernel::SetConnectionsLimit(int count)
{
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::connections_limit, count);
    ApplySettings(pack);
}

void BTKernel::ApplyTuning()
{
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::request_timeout, 10);
    pack.set_int(lt::settings_pack::peer_timeout, 20);
    pack.set_int(lt::settings_pack::allowed_fast_set_size, 0);
    pack.set_int(lt::settings_pack::max_rejects, 10);
    pack.set_int(lt::settings_pack::unchoke_slots_limit, 1000);
    pack.set_int(lt::settings_pack::connections_limit, 4000);
    ApplySettings(pack);
}

void BTKernel::StartPortMapping()
{
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::enable_upnp, true);
    pack.set_bool(lt::settings_pack::enable_natpmp, true);
    ApplySettings(pack);
}

void BTKernel::StartLocalDiscovery()
{
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::enable_lsd, true);
    ApplySettings(pack);
}

void BTKernel::StartDHT()
{
    if (dhtStarted_.exchange(true)) return;
    try {
        LazyBencoded file;
        load_bencoded_file(GetModuleDirectory() + "KNBT.dht", nullptr, &file);
        if (file.node.type() == lt::bdecode_node::dict_t) {
            lt::session_params state = lt::read_session_params(file.node, lt::session::save_dht_state);
            session_->set_dht_state(std::move(state.dht_state));
        }
    } catch (const std::exception&) {
        // No usable state: the DHT starts without it.
    }
    const EngineSettings& settings = GetEngineSettings();
    // Stopping and starting again makes the DHT take the state just loaded.
    lt::settings_pack off;
    off.set_bool(lt::settings_pack::enable_dht, false);
    ApplySettings(off);
    lt::settings_pack on;
    on.set_str(lt::settings_pack::dht_bootstrap_nodes, JoinHosts(settings.dhtRouters));
    on.set_bool(lt::settings_pack::enable_dht, true);
    ApplySettings(on);
    for (const auto& node : settings.dhtNodes) session_->add_dht_node(node);
}

void BTKernel::SetProtocolString(const char* text)
{
    knbt::SetProtocolString(*session_, text);
}

void BTKernel::AddHoleServer(const char* address, int port)
{
    // Only an address written in digits names a server; anything else is ignored.
    if (address == nullptr || port <= 0 || port > 65535) return;
    lt::error_code ec;
    lt::make_address(address, ec);
    if (ec) return;
    knbt::AddHoleServer(*session_, address, port);
}

std::u16string BTKernel::NormaliseSaveDir(const std::u16string& dir)
{
    return TrimRight(TrimRight(dir, u"/"), u"\\") + u"/";
}

Downloader* BTKernel::AddDownloader(Torrent* torrent, const char16_t* saveDir, const char16_t* resumeFile,
                                    const char16_t* rootFolderName, int storageMode, bool paused, bool seedMode,
                                    bool customProtocol, bool compression)
{
    if (saveDir == nullptr || torrent == nullptr || !torrent->Info()) return nullptr;
    const std::u16string dir = NormaliseSaveDir(saveDir);
    create_directory_recursive(dir.c_str());
    std::u16string resumePath;
    if (resumeFile != nullptr)
        resumePath = resumeFile[0] == u'\0' ? dir + torrent->GetName() + u".knbt" : std::u16string(resumeFile);

    Downloader* downloader = nullptr;
    try {
        if (rootFolderName != nullptr) RenameRootFolder(*torrent->Info(), WideToUtf8(rootFolderName));

        lt::add_torrent_params params;
        params.ti = torrent->Info();
        params.save_path = WideToUtf8(dir);
        params.storage_mode = storageMode == 0 ? lt::storage_mode_allocate : lt::storage_mode_sparse;
        params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
        params.flags |= lt::torrent_flags::duplicate_is_error;
        if (paused) params.flags |= lt::torrent_flags::paused;
        if (seedMode) params.flags |= lt::torrent_flags::seed_mode;
        SetEngineTorrentParams(params, customProtocol, compression, resumePath);
        if (!resumePath.empty()) {
            std::vector<char> bytes;
            if (ReadResumeFile(WideToUtf8(resumePath), bytes)) SetResumeData(params, std::move(bytes));
        }

        lt::error_code ec;
        lt::torrent_handle handle = session_->add_torrent(std::move(params), ec);
        if (ec || !handle.is_valid()) return nullptr;
        handle.force_reannounce();

        downloader = new Downloader(handle, resumePath, dir);
        std::lock_guard<std::recursive_mutex> guard(lock_);
        registry_[reinterpret_cast<std::uintptr_t>(downloader)] = downloader;
        return downloader;
    } catch (const std::exception&) {
        delete downloader;
        return nullptr;
    }
}

void BTKernel::RemoveDownloader(KNBT_DOWNLOADER handle, bool deleteFiles)
{
    std::u16string resumePath;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        Downloader* downloader = FindDownloader(handle);
        if (downloader == nullptr) return;
        if (!deleteFiles) downloader->SaveResumeOnce(true, true);
        resumePath = downloader->ResumePath();
        registry_.erase(reinterpret_cast<std::uintptr_t>(handle));
        try {
            session_->remove_torrent(downloader->Handle(),
                                     deleteFiles ? lt::session::delete_files : lt::remove_flags_t{});
        } catch (const std::exception&) {
            // The torrent is gone from the session already.
        }
        delete downloader;
    }
    // The caller may end the process next: the resume file (asked for now, or at the finish)
    // must be on disk first. Bounded, outside the kernel lock, so the alert thread goes on.
    // Deleting waits for it too: the finish's save lands after the torrent's queued writes,
    // which may be after this call, and would bring the file back. Out of the registry, the
    // download asks for no further save.
    if (resumePath.empty()) return;
    WaitForResumeFile(resumePath, kResumeWaitMs);
    if (deleteFiles) ::unlink(WideToUtf8(resumePath).c_str());
}

void BTKernel::AlertThreadProc()
{
    std::vector<lt::alert*> alerts;
    for (;;) {
        {
            std::unique_lock<std::mutex> wait(wakeLock_);
            wake_.wait_for(wait, std::chrono::milliseconds(100), [this] { return stopRequest_.load(); });
        }
        if (stopRequest_.load()) break;
        session_->pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            try {
                HandleAlert(alert);
            } catch (const std::exception&) {
                // One alert that the library could not serve; the next ones still count.
            }
        }
    }
    running_ = false;
}

void BTKernel::HandleAlert(lt::alert* alert)
{
    const int type = alert->type();
    if (type == lt::file_error_alert::alert_type) {
        HandleFileError(*static_cast<lt::file_error_alert*>(alert));
        return;
    }
    const bool tracker = type == lt::tracker_reply_alert::alert_type || type == lt::tracker_error_alert::alert_type ||
                         type == lt::tracker_warning_alert::alert_type;
    if (!tracker && type != lt::torrent_finished_alert::alert_type) return;

    const std::string message = alert->message();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Downloader* downloader = FindDownloaderByHandle(static_cast<lt::torrent_alert*>(alert)->handle);
    if (downloader == nullptr) return;
    if (tracker)
        downloader->OnTrackerAlert(message.c_str(), type == lt::tracker_reply_alert::alert_type);
    else
        downloader->SaveResumeOnce(false, true);
}

void BTKernel::HandleFileError(const lt::file_error_alert& alert)
{
    // The library only disconnects a peer when memory runs out; that is no fault of the files.
    if (alert.error == boost::system::errc::not_enough_memory) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Downloader* downloader = FindDownloaderByHandle(alert.handle);
    if (downloader == nullptr) return;
    // Each cause once: a failed write may be reported after the failed read of the same piece
    // that followed it ("no such file"), and the log must name the write's cause too. The
    // cause is on record before a state query can see the error.
    if (downloader->IsNewFileError(alert.error)) PeerLog::Instance().Note("file error: " + alert.message());
    // The library leaves a torrent whose writes fail (no access, read-only, disk full)
    // downloading in upload mode, which looks like a stalled download for ever.
    downloader->OnFileError();
}

} // namespace knbt
