/*
 * Wraps one torrent handle for the engine's interface calls. Each query takes a fresh status
 * snapshot through Snapshot and turns it into a value, a state code or a filled record with the
 * helpers of DownloaderState. State and info queries also pass the snapshot to NoteTorrentError,
 * which writes each new error cause to the peer log once. Scrape timing uses the 32-bit tick of
 * TickCount, and the resume-saved flag and the list of error causes are guarded by the
 * downloader's lock.
 */
#include "engine/Downloader.h"

#include "common/TextConvert.h"
#include "engine/DownloaderState.h"
#include "engine/LibraryHooks.h"
#include "engine/PeerLog.h"

#include <algorithm>
#include <ctime>

#include "libtorrent/announce_entry.hpp"
#include "libtorrent/torrent_status.hpp"

namespace knbt {

namespace lt = libtorrent;

Downloader::Downloader(lt::torrent_handle torrent, std::u16string resumePath, std::u16string saveDir)
    : torrent_(std::move(torrent)), resumePath_(std::move(resumePath)), saveDir_(std::move(saveDir)), peers_(this)
{
}

std::uint32_t Downloader::TickCount()
{
    // CLOCK_BOOTTIME keeps counting while the system is suspended, so tick differences include
    // sleep time.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // Truncation keeps the low 32 bits, so the tick wraps about every 49.7 days; ScrapeDue relies
    // on unsigned subtraction across that wrap.
    return static_cast<std::uint32_t>(ms);
}

bool Downloader::HasMetadata()
{
    // Metadata never goes away once a torrent has it, so a true result is cached and later calls
    // skip the library query.
    if (hasMetadata_.load(std::memory_order_relaxed)) return true;
    if (!torrent_.is_valid()) return false;
    const bool has = torrent_.status(lt::status_flags_t{}).has_metadata;
    if (has) hasMetadata_.store(true, std::memory_order_relaxed);
    return has;
}

void Downloader::SaveResumeOnce(bool keepPaused, bool pauseFirst)
{
    if (!torrent_.is_valid() || !HasMetadata() || resumePath_.empty()) return;
    {
        // The test and the set happen under one lock, so when two threads call at once only one of
        // them asks for the resume file.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (resumeSaved_) return;
        resumeSaved_ = true;
    }
    const lt::torrent_status status = torrent_.status(lt::status_flags_t{});
    // The paused state is read before any pause, so the resume below restores only a torrent that
    // this call paused itself.
    const bool wasPaused = static_cast<bool>(status.flags & lt::torrent_flags::paused);
    if (pauseFirst) torrent_.pause();
    RequestResumeFile(torrent_, resumePath_);
    if (!keepPaused && !wasPaused && pauseFirst) torrent_.resume();
}

void Downloader::OnFileError()
{
    // exchange lets only the first report pause the torrent; later reports find the flag already
    // set and do nothing.
    if (fileError_.exchange(true)) return;
    // Stop asking peers for data that cannot be stored; the caller releases the download.
    if (torrent_.is_valid()) torrent_.pause();
}

bool Downloader::IsNewFileError(const lt::error_code& error)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (std::find(fileErrors_.begin(), fileErrors_.end(), error) != fileErrors_.end()) return false;
    fileErrors_.push_back(error);
    return true;
}

void Downloader::NoteTorrentError(const lt::torrent_status& status)
{
    // Returns at once when the status has no error, or when IsNewFileError shows this cause was
    // already noted.
    if (!status.errc || !IsNewFileError(status.errc)) return;
    // The text of the file error's alert, less the operation, which the status does not keep.
    lt::torrent_status named;
    // The caller's status may lack the name, save path and torrent file, so a snapshot with those
    // is taken; if the torrent has left the session, the caller's status is used instead.
    if (!Snapshot(named, lt::torrent_handle::query_name | lt::torrent_handle::query_save_path |
                             lt::torrent_handle::query_torrent_file))
        named = status;
    const auto ti = named.torrent_file.lock();
    // A negative or out-of-range error_file means the error is not tied to a file, so the line
    // says "torrent error" and names no path.
    const bool ofFile =
        ti != nullptr && status.error_file >= lt::file_index_t{0} && status.error_file < ti->files().end_file();
    std::string line = ofFile ? "file error: " : "torrent error: ";
    line += WideToAnsi(Utf8ToWide(named.name));
    if (ofFile) line += " (" + WideToAnsi(Utf8ToWide(ti->files().file_path(status.error_file, named.save_path))) + ")";
    // Example line: "file error: Movie (/dl/Movie/a.mkv) error: No space left on device".
    PeerLog::Instance().Note(line + " error: " + status.errc.message());
}

bool Downloader::ScrapeDue(std::uint32_t now, std::uint32_t lastScrape, int numComplete)
{
    // Unsigned 32-bit difference: with now 500 and lastScrape 4294967000, elapsed is 796, not a
    // negative value.
    const std::uint32_t elapsed = now - lastScrape;
    if (elapsed >= 3600000u) return true;
    // The five-minute rule needs numComplete -1, a seed count the tracker has not reported. With
    // elapsed 400000, -1 gives true and 5 gives false.
    return elapsed >= 300000u && numComplete == -1;
}

bool Downloader::IsScrapeDue()
{
    const std::uint32_t now = TickCount();
    int numComplete = 0;
    // The status is queried only within the hour, because past it ScrapeDue returns true anyway.
    // An invalid torrent keeps numComplete at 0, so only the hour rule applies.
    if (now - lastScrapeTick_ < 3600000u && torrent_.is_valid())
        numComplete = torrent_.status(lt::status_flags_t{}).num_complete;
    return ScrapeDue(now, lastScrapeTick_, numComplete);
}

void Downloader::OnTrackerAlert(const char* text, bool isReply)
{
    if (text == nullptr || text[0] == '\0') return;
    if (isReply && IsScrapeDue()) {
        lastScrapeTick_ = TickCount();
        torrent_.scrape_tracker();
    }
    std::vector<lt::announce_entry> trackers = torrent_.trackers();
    // A torrent with a single tracker keeps it.
    if (trackers.size() == 1) return;
    const std::string message(text);
    for (auto it = trackers.begin(); it != trackers.end(); ++it) {
        if (!it->url.empty() && message.find(it->url) != std::string::npos) {
            // The list is replaced right after the erase and the loop is left by the return, so
            // the invalidated iterator is never used again.
            trackers.erase(it);
            torrent_.replace_trackers(trackers);
            torrent_.force_reannounce();
            return;
        }
    }
    // No tracker URL occurs in the text, so the list goes back unchanged.
    torrent_.replace_trackers(trackers);
}

bool Downloader::Snapshot(lt::torrent_status& status, lt::status_flags_t flags) const
{
    // The torrent may leave the session between the validity test and the call; the library
    // then throws, which is no fault of the caller's.
    if (!torrent_.is_valid()) return false;
    try {
        status = torrent_.status(flags);
        return true;
    } catch (const lt::system_error&) {
        return false;
    }
}

KNBT_DOWNLOADER_STATE Downloader::GetState()
{
    lt::torrent_status status;
    // A torrent that is no longer in the session reports as queued.
    if (!Snapshot(status, {})) return KNBT_STATE_QUEUED;
    NoteTorrentError(status);
    // A file error reported by the alert thread overrides whatever state the snapshot shows.
    return HasFileError() ? KNBT_STATE_ERROR : StateOf(true, status);
}

bool Downloader::GetInfo(KNBT_DOWNLOADER_INFO& info)
{
    lt::torrent_status status;
    if (!Snapshot(status, lt::torrent_handle::query_torrent_file | lt::torrent_handle::query_pieces)) return false;
    std::vector<lt::peer_info> peers;
    try {
        // Fetching the peer list can also throw if the torrent has just left the session.
        torrent_.get_peer_info(peers);
    } catch (const lt::system_error&) {
        return false;
    }
    NoteTorrentError(status);
    FillDownloaderInfo(status, CountInterestingPeers(peers), info);
    if (HasFileError()) info.state = KNBT_STATE_ERROR;
    return true;
}

std::uint64_t Downloader::TotalFileSize()
{
    if (!HasMetadata()) return 0;
    lt::torrent_status status;
    if (!Snapshot(status, lt::torrent_handle::query_torrent_file)) return 0;
    const auto ti = status.torrent_file.lock();
    // Pad files are left out of the total, so it matches the sizes of the files the user sees.
    return ti != nullptr ? static_cast<std::uint64_t>(PayloadSize(ti->files())) : 0;
}

std::uint64_t Downloader::DownloadedBytes() const
{
    lt::torrent_status status;
    if (!Snapshot(status, lt::torrent_handle::query_torrent_file | lt::torrent_handle::query_pieces)) return 0;
    return static_cast<std::uint64_t>(DoneBytes(status));
}

float Downloader::ProgressPercent() const
{
    lt::torrent_status status;
    if (!Snapshot(status, {})) return 0.0f;
    return status.progress * 100.0f;
}

std::int32_t Downloader::DownloadSpeed() const
{
    lt::torrent_status status;
    if (!Snapshot(status, {})) return 0;
    return status.download_payload_rate;
}

KNBT_RESULT Downloader::GetFilePath(int index, bool fullPath, std::u16string& path)
{
    path.clear();
    if (!HasMetadata()) return KNBT_ERROR_INVALID_STATE;
    lt::torrent_status status;
    if (!Snapshot(status, lt::torrent_handle::query_torrent_file)) return KNBT_ERROR_INVALID_STATE;
    const auto ti = status.torrent_file.lock();
    if (ti == nullptr) return KNBT_ERROR_INVALID_STATE;
    // Pad files are not files of the download: the index counts the others.
    const int file = PayloadFileIndex(ti->files(), index);
    if (file < 0) return KNBT_E_INVALIDARG;
    path = Utf8ToWide(ti->files().file_path(lt::file_index_t{file}));
    // An empty path gets no folder prefix. Otherwise the save folder's trailing separators are
    // trimmed and one '/' joins it to the path.
    if (!path.empty() && fullPath) path = TrimRight(TrimRight(saveDir_, u"/"), u"\\") + u"/" + path;
    return KNBT_OK;
}

KNBT_RESULT Downloader::GetPeerInfoList(KNBT_PEER_INFO_LIST*& list)
{
    list = nullptr;
    if (!torrent_.is_valid()) return KNBT_ERROR_INVALID_STATE;
    try {
        // peers_ is filled again on every call, and the record built below comes from that
        // refreshed list.
        peers_.Fill(torrent_);
    } catch (const lt::system_error&) {
        return KNBT_ERROR_INVALID_STATE; // left the session meanwhile
    }
    bool failed = false;
    list = MakePeerInfoList(peers_, failed);
    return failed ? KNBT_E_FAIL : KNBT_OK;
}

} // namespace knbt
