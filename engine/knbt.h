/*
 * knbt.h - the download engine's C call interface (libknbt).
 *
 * This is the engine's only public header. It compiles as C99 and as C++.
 *
 * Conventions
 * - Paths and file names are UTF-16 (KNBT_WCHAR), zero-terminated; sizes of text buffers count
 *   UTF-16 units including the terminating zero. Addresses, the protocol identifier and the
 *   texts inside records are 8-bit, zero-terminated.
 * - KNBT_BOOL arguments are true when non-zero; KNBT_BOOL results are exactly 1 or 0.
 * - Sizes and byte totals are unsigned 64-bit; rates are bytes per second.
 * - A KNBT_DOWNLOADER is looked up in the engine's registry before it is used: 0, a released
 *   handle or any other unknown value only ever gives the call's failure value. A handle is
 *   valid from the return of KNBT_Downloader_Initialize until its KNBT_Downloader_Release
 *   begins; do not release a handle while another thread is still inside a call on it.
 * - The engine's kernel (its session and alert thread) is created by the first call that needs
 *   it; every function says whether it does. The first such call must return before another
 *   thread makes its first call. The kernel lives until the process ends.
 * - Every function except KNBT_SetDownloadResultCallback, KNBT_GetFirstDownloadingSnapshot and
 *   KNBT_GetEngineByteCounters (which only copy values) runs inside the engine's fault guard:
 *   a hardware fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) inside the engine on the calling thread
 *   writes a crash report and a line of the exception log, and the function returns its zero
 *   value (0, 0.0, null, or nothing). Any other C++ exception gets a crash report and then
 *   reaches the caller unchanged.
 * - Unless a function says otherwise it may be called from any thread.
 */
#ifndef KNBT_H
#define KNBT_H

#include <stddef.h>
#include <stdint.h>

/* Exported from libknbt; everything else in the library is hidden. */
#if defined(__GNUC__)
#define KNBT_API __attribute__((visibility("default")))
#else
#define KNBT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Basic types
 * ------------------------------------------------------------------------------------------- */

/* UTF-16 code unit. The same type as char16_t in C++ and in C11's <uchar.h>. */
#ifdef __cplusplus
typedef char16_t KNBT_WCHAR;
#else
typedef uint_least16_t KNBT_WCHAR;
#endif

typedef int32_t KNBT_BOOL;

/* Result code of the functions that return one (values below). */
typedef uint32_t KNBT_RESULT;

#define KNBT_OK                        0u          /* success */
#define KNBT_ERROR_INSUFFICIENT_BUFFER 122u        /* buffer too small; needed size written back */
#define KNBT_ERROR_INVALID_STATE       5023u       /* unknown handle, torrent no longer valid, or no metadata yet */
#define KNBT_E_INVALIDARG              0x80070057u /* index out of range or a required pointer is null */
#define KNBT_E_FAIL                    0x80004005u /* unknown handle, null pointer, allocation failure or empty result */

/* Opaque handle of one download; pointer-sized. NULL (0) means none. */
typedef struct KNBT_DownloaderHandle* KNBT_DOWNLOADER;

/* ---------------------------------------------------------------------------------------------
 * Start-up block
 * ------------------------------------------------------------------------------------------- */

/* Switch bytes of KNBT_STARTUP_PARAM.flags; a byte switches its feature on when non-zero.
 * A byte that is 0 does not switch its feature off: the engine's session runs the library's
 * default features from its creation, so with flags 0 UPnP and NAT-PMP port mapping, local
 * service discovery (multicast on the local network) and the DHT are still running. Flags 0
 * only leave out the engine's own DHT start (its state file "KNBT.dht" is not read and no
 * bootstrap host is added, so the DHT knows no node) and the tuning values. */
#define KNBT_START_LSD     0x000000FFu /* byte 0: local service discovery */
#define KNBT_START_UPNP    0x0000FF00u /* byte 1: UPnP and NAT-PMP port mapping */
#define KNBT_START_DHT     0x00FF0000u /* byte 2: DHT with the engine's state file and bootstrap list */
#define KNBT_TUNE_SETTINGS 0xFF000000u /* byte 3: the fixed set of session tuning values */

typedef struct KNBT_STARTUP_PARAM {
    uint32_t flags;         /* switch bytes, see KNBT_START_* (the application passes 0x00010101) */
    uint16_t firstPort;     /* lower end of the listen-port range */
    uint16_t lastPort;      /* upper end; 0 lets the engine choose a random range */
    const char* protocolId; /* custom protocol identifier (first 19 characters used); NULL keeps it */
    uint32_t reserved;      /* reserved */
} KNBT_STARTUP_PARAM;

/* ---------------------------------------------------------------------------------------------
 * Result callback
 * ------------------------------------------------------------------------------------------- */

#define KNBT_RESULT_COMPLETE 0 /* the first downloader of the process seen complete */
#define KNBT_RESULT_FAILED   1 /* the first downloader of the process seen in error */

/* Called synchronously from inside KNBT_Downloader_GetState, on the caller's thread. Each result
 * fires at most once per process. */
typedef void (*KNBT_RESULT_CALLBACK)(int32_t result, KNBT_DOWNLOADER handle);

/* ---------------------------------------------------------------------------------------------
 * Downloader state and status record
 * ------------------------------------------------------------------------------------------- */

typedef int32_t KNBT_DOWNLOADER_STATE;

enum {
    KNBT_STATE_QUEUED = 0,               /* queued for checking; also a torrent no longer valid */
    KNBT_STATE_CHECKING = 1,             /* checking the files or the resume data */
    KNBT_STATE_DOWNLOADING_METADATA = 2, /* fetching the torrent's metadata from peers */
    KNBT_STATE_DOWNLOADING = 3,          /* downloading */
    KNBT_STATE_PAUSED = 4,               /* paused while it would be 2, 3, 5 or 6 */
    KNBT_STATE_FINISHED = 5,             /* all wanted pieces are present */
    KNBT_STATE_SEEDING = 6,              /* complete: every piece is present */
    KNBT_STATE_ALLOCATING = 7,           /* allocating storage */
    KNBT_STATE_ERROR = 8                 /* the torrent has an error; also any unknown handle */
};

/* Status record filled by KNBT_GetDownloaderInfo; 352 bytes. */
typedef struct KNBT_DOWNLOADER_INFO {
    int32_t state;            /* KNBT_DOWNLOADER_STATE, without the state query's side effects */
    float donePercent;        /* verified bytes / total size * 100; 0 without metadata */
    int32_t interestedPeers;  /* connected peers we are interested in, not merely queued */
    int32_t reserved;         /* always -1 */
    int32_t numPeers;         /* connected peers, seeds included */
    int32_t numComplete;      /* seeds in the swarm as the trackers report; -1 while unknown */
    int32_t numIncomplete;    /* downloaders in the swarm as the trackers report; -1 while unknown */
    int32_t numSeeds;         /* connected seeds */
    int32_t knownSeeds;       /* seeds in the peer list + connected seeds */
    int32_t knownPeers;       /* peers in the peer list + connected peers */
    float progressPercent;    /* progress (0..1) * 100 */
    int32_t downloadRate;     /* download payload rate * 1.15, truncated */
    int32_t uploadRate;       /* upload payload rate * 1.15, truncated */
    uint64_t wastedBytes;     /* bytes that failed the hash check + bytes received twice */
    uint64_t downloadedBytes; /* bytes of verified pieces */
    uint64_t uploadedBytes;   /* payload bytes uploaded since the torrent was added in this process */
    uint64_t totalSize;       /* total size of the torrent's files (pad files left out); 0 without metadata */
    int32_t pieceCount;       /* number of pieces; 0 without metadata */
    int32_t pieceSize;        /* size of piece 0; 0 without metadata */
    char infoHash[256];       /* the v1 info-hash (a v2-only torrent: its v2 hash cut to 20 bytes) as
                                 40 lowercase hex digits, then zeros; all zero without metadata */
} KNBT_DOWNLOADER_INFO;

/* The downloaded bytes when the first download of the process was seen downloading. */
typedef struct KNBT_FIRST_DOWNLOADING_SNAPSHOT {
    uint8_t valid;            /* 1 once the snapshot has been taken */
    uint64_t downloadedBytes; /* downloadedBytes of the status record at that moment */
} KNBT_FIRST_DOWNLOADING_SNAPSHOT;

/* Payload bytes downloaded since the process started, by connection kind. */
typedef struct KNBT_ENGINE_BYTE_COUNTERS {
    uint64_t webSeedBytes; /* from web seeds and HTTP seeds */
    uint64_t utpBytes;     /* from peers over uTP */
    uint64_t tcpBytes;     /* from peers over TCP (standard BitTorrent connections) */
} KNBT_ENGINE_BYTE_COUNTERS;

/* ---------------------------------------------------------------------------------------------
 * Peer list
 * ------------------------------------------------------------------------------------------- */

#define KNBT_PEER_TCP     0 /* BitTorrent over TCP */
#define KNBT_PEER_WEBSEED 1 /* web seed or HTTP seed */
#define KNBT_PEER_UTP     2 /* BitTorrent over uTP */

/* One connected peer; 224 bytes. */
typedef struct KNBT_PEER_INFO {
    int32_t type;             /* KNBT_PEER_TCP, KNBT_PEER_WEBSEED or KNBT_PEER_UTP */
    int32_t downloadRate;     /* payload rate from this peer (not scaled) */
    int32_t uploadRate;       /* payload rate to this peer (not scaled) */
    uint64_t downloadedBytes; /* payload bytes downloaded on this connection */
    uint64_t uploadedBytes;   /* payload bytes uploaded on this connection */
    char ip[64];              /* address text, zero-terminated, at most 62 characters */
    char client[128];         /* client name, zero-terminated, at most 127 characters */
} KNBT_PEER_INFO;

/* One block: the header and `count` entries (the array runs past its declared length). */
typedef struct KNBT_PEER_INFO_LIST {
    int32_t count;    /* number of entries, at least 1 */
    int32_t reserved; /* not written by the engine */
    KNBT_PEER_INFO entries[1];
} KNBT_PEER_INFO_LIST;

#if defined(__cplusplus)
static_assert(sizeof(KNBT_DOWNLOADER_INFO) == 352, "KNBT_DOWNLOADER_INFO is 352 bytes");
static_assert(sizeof(KNBT_PEER_INFO) == 224, "KNBT_PEER_INFO is 224 bytes");
static_assert(offsetof(KNBT_PEER_INFO_LIST, entries) == 8, "peer entries follow an 8-byte header");
static_assert(sizeof(KNBT_DOWNLOADER) == sizeof(void*), "handles are pointer-sized");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(KNBT_DOWNLOADER_INFO) == 352, "KNBT_DOWNLOADER_INFO is 352 bytes");
_Static_assert(sizeof(KNBT_PEER_INFO) == 224, "KNBT_PEER_INFO is 224 bytes");
_Static_assert(offsetof(KNBT_PEER_INFO_LIST, entries) == 8, "peer entries follow an 8-byte header");
_Static_assert(sizeof(KNBT_DOWNLOADER) == sizeof(void*), "handles are pointer-sized");
#endif

/* ---------------------------------------------------------------------------------------------
 * Functions
 * ------------------------------------------------------------------------------------------- */

/* Stores the result callback in the one process-wide slot, replacing any earlier one; NULL
 * clears it. Not guarded; does not create the kernel. Any thread. */
KNBT_API void KNBT_SetDownloadResultCallback(KNBT_RESULT_CALLBACK callback);

/* No effect; KNBT_Startup calls it first. Does not create the kernel. Any thread. */
KNBT_API void InitializeBtSuppDll(void);

/* Creates the kernel and starts the engine: listen ports, port mapping, local service
 * discovery, DHT, tuning values and protocol identifier, as the flags say (port mapping, local
 * service discovery and the DHT run whatever the flags; see KNBT_START_*). The port range is
 * used as given when lastPort != 0, firstPort <= lastPort and firstPort < 32765; otherwise a
 * random range of eleven ports starting between 1025 and 32666 is used.
 * Returns 1 when the session listens, else 0. Call once at start-up (a second call listens on
 * the new range and repeats every switched step). Any thread. */
KNBT_API KNBT_BOOL KNBT_Startup(KNBT_STARTUP_PARAM param);

/* Creates the kernel and registers a UDP peer-introduction server (address written in digits,
 * IPv4 or IPv6) with the session; a NULL or other address, or a port outside 1..65535, is
 * ignored. Returns 1. Any thread. */
KNBT_API KNBT_BOOL KNBT_AddHoleServer(const char* address, int32_t port);

/* Create the kernel and set the session's upload / download rate limit in bytes per second;
 * 0 or a negative value lifts the limit. Each changes only its own limit. Any thread. */
KNBT_API void KNBT_SetUploadSpeedLimit(int32_t bytesPerSecond);
KNBT_API void KNBT_SetDownloadSpeedLimit(int32_t bytesPerSecond);

/* Creates the kernel and starts the DHT from the engine's state file and bootstrap list, unless
 * it has already been started. The argument is ignored. Any thread. */
KNBT_API void KNBT_DHT_Start(int32_t unused);

/* Loads a torrent file and adds a downloader for it.
 *   torrentFile     the torrent file to load (required)
 *   saveFolder      the folder that receives the data; created with its parents (required)
 *   resumeFile      NULL: no resume file; empty text: <saveFolder>/<torrent name>.knbt;
 *                   otherwise the resume file's path. A missing, unreadable or oversized
 *                   (> 8,000,000 bytes) resume file is ignored.
 *   storageMode     the library's storage mode (1 = sparse files)
 *   paused          add the torrent paused
 *   seedMode        add the torrent in seed mode (data assumed complete)
 *   reserved        ignored
 *   rootFolderName  when not NULL, the top folder of every file is renamed to this name
 *   customProtocol  the torrent runs in custom mode (private protocol identifier)
 *   compression     block compression is allowed on the torrent's connections
 * Returns the new handle, or NULL when an argument is missing, the torrent cannot be loaded
 * (missing, unreadable, empty, larger than 52,428,800 bytes or not a torrent), or the session
 * refuses it (a torrent with the same info-hash is already added). A save folder that cannot
 * be created or written is not refused here: the first file that cannot be written (no access,
 * read-only file system, disk full) puts the download into KNBT_STATE_ERROR (see
 * KNBT_Downloader_GetState). Creates the kernel only after the torrent file has loaded.
 * Any thread. */
KNBT_API KNBT_DOWNLOADER KNBT_Downloader_Initialize(const KNBT_WCHAR* torrentFile, const KNBT_WCHAR* saveFolder,
                                                    const KNBT_WCHAR* resumeFile, int32_t storageMode, KNBT_BOOL paused,
                                                    KNBT_BOOL seedMode, int32_t reserved,
                                                    const KNBT_WCHAR* rootFolderName, KNBT_BOOL customProtocol,
                                                    KNBT_BOOL compression);

/* Creates the kernel; removes the downloader from the engine and its torrent from the session.
 * deleteFiles false: the torrent is paused and asked to write its resume file first (unless
 * that was already done when it finished); the call returns once the resume file is on disk,
 * so the process may end right after it. The wait is bounded: after 5 seconds (a disk that
 * does not answer) the call returns without the file. deleteFiles true: the resume file and
 * the downloaded data are deleted; a resume file still being written (the one of the finish)
 * is waited for, with the same bound, and deleted, so none is left behind. An unknown handle
 * is ignored. Returns 0 in every case.
 * Any thread, but not while another thread is inside a call on the same handle. */
KNBT_API KNBT_RESULT KNBT_Downloader_Release(KNBT_DOWNLOADER handle, KNBT_BOOL deleteFiles);

/* Creates the kernel; fills *info with the downloader's status record.
 * Returns 0; KNBT_E_FAIL for an unknown handle, a NULL info or a torrent no longer valid in the
 * session (the record is then untouched). Any thread. */
KNBT_API KNBT_RESULT KNBT_GetDownloaderInfo(KNBT_DOWNLOADER handle, KNBT_DOWNLOADER_INFO* info);

/* Creates the kernel; returns the downloader's connected peers in a new block that the caller
 * frees with KNBT_FreeDownloaderPeerInfoList.
 * Returns 0 with *list set to the new block, or to NULL when there are no peers;
 * KNBT_E_FAIL for an unknown handle (*list untouched), a NULL list pointer or a failed
 * allocation; KNBT_ERROR_INVALID_STATE when the torrent is no longer valid (*list NULL).
 * Any thread, but one thread at a time per handle. */
KNBT_API KNBT_RESULT KNBT_GetDownloaderPeerInfoList(KNBT_DOWNLOADER handle, KNBT_PEER_INFO_LIST** list);

/* Frees a list returned by KNBT_GetDownloaderPeerInfoList; NULL is ignored. Does not create the
 * kernel. Any thread. */
KNBT_API void KNBT_FreeDownloaderPeerInfoList(KNBT_PEER_INFO_LIST* list);

/* Creates the kernel; returns the downloader's state (KNBT_STATE_*), KNBT_STATE_ERROR for an
 * unknown handle. A download whose file could not be read or written is in KNBT_STATE_ERROR
 * from then on (its torrent is paused; release it), and the engine's peer log
 * (knbtpeerlog.txt) holds a line "file error: ..." naming the file and the cause. Side effects, process-wide and each
 * at most once: the first state KNBT_STATE_DOWNLOADING takes the first-downloading snapshot, the first
 * KNBT_STATE_SEEDING calls the result callback with KNBT_RESULT_COMPLETE, the first KNBT_STATE_ERROR with
 * KNBT_RESULT_FAILED, synchronously on this thread. It also appends to the engine's peer log
 * about once a minute, for which it fills the downloader's peer list as
 * KNBT_GetDownloaderPeerInfoList does. Call it from one thread only (the application's UI
 * thread), and do not call KNBT_GetDownloaderPeerInfoList for the same handle on another
 * thread meanwhile: both use the downloader's one peer list. */
KNBT_API KNBT_DOWNLOADER_STATE KNBT_Downloader_GetState(KNBT_DOWNLOADER handle);

/* Creates the kernel; the total size of the torrent's files, pad files left out (they are never
 * downloaded or stored); 0 for an unknown handle, a torrent
 * no longer valid or one without metadata. Any thread. */
KNBT_API uint64_t KNBT_Downloader_GetTotalFileSize(KNBT_DOWNLOADER handle);

/* Creates the kernel; the bytes of verified pieces; 0 for an unknown handle or a torrent no
 * longer valid. Any thread. */
KNBT_API uint64_t KNBT_Downloader_GetDownloadedBytes(KNBT_DOWNLOADER handle);

/* Creates the kernel; progress in percent (0.0 to 100.0); 0.0 for an unknown handle.
 * Any thread. */
KNBT_API float KNBT_Downloader_GetProgress(KNBT_DOWNLOADER handle);

/* Creates the kernel; the download payload rate in bytes per second (not scaled); 0 for an
 * unknown handle or a torrent no longer valid. Any thread. */
KNBT_API int32_t KNBT_Downloader_GetDownloadSpeed(KNBT_DOWNLOADER handle);

/* Creates the kernel; copies the path of file `index` of the torrent (counting its files
 * without the pad files, which are not stored) into `buffer`, with '/' as the separator: relative to the save folder
 * (the torrent's name folder included for a torrent of several files), or, when `fullPath` is true, the save folder
 * without its trailing separators, '/' and that path. *size is the buffer's size in UTF-16 units including the
 * terminating zero, on the way in and out. Returns 0                                 copied; *size = n + 1 (n = length
 * of the path) KNBT_ERROR_INSUFFICIENT_BUFFER    *size was not above n; *size = n + 1, buffer untouched
 *   KNBT_ERROR_INVALID_STATE          unknown handle, torrent no longer valid, or no metadata
 *   KNBT_E_INVALIDARG                 index out of range, or buffer or size NULL
 *   KNBT_E_FAIL                       the path is empty
 * Any thread. */
KNBT_API KNBT_RESULT KNBT_Downloader_GetFilePathName(KNBT_DOWNLOADER handle, int32_t index, KNBT_WCHAR* buffer,
                                                     uint32_t* size, KNBT_BOOL fullPath);

/* Copies the first-downloading snapshot (valid 0 until the state query has taken it).
 * Does not create the kernel; no-op for NULL. Not guarded. Any thread. */
KNBT_API void KNBT_GetFirstDownloadingSnapshot(KNBT_FIRST_DOWNLOADING_SNAPSHOT* snapshot);

/* Copies the engine's payload byte counters by connection kind; each total is read whole.
 * Does not create the kernel; no-op for NULL. Not guarded. Any thread. */
KNBT_API void KNBT_GetEngineByteCounters(KNBT_ENGINE_BYTE_COUNTERS* counters);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KNBT_H */
