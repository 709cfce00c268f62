/* The C interface from C99: the header compiles, the records keep their layout, and the calls
 * that need no torrent give their specified values. Runs inside a private network namespace. */
#define _XOPEN_SOURCE 700
#include "knbt.h"

#include <ftw.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* Counts failed CHECKs instead of stopping at the first one, so every later check still runs; main
   turns a nonzero count into a failing exit status. */
static int failures = 0;

/* The do/while(0) wrapper makes the macro one statement, so it is safe after an unbraced if; #cond
   prints the failing expression as written, with its file and line. */
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                   \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* The engine's logs and crash reports go to a private temporary folder, set before the first
 * call that starts the engine. */
static char g_root[] = "/tmp/knbt-c-test.XXXXXX";

/* mkdtemp rewrites the XXXXXX of g_root in place, so g_root then names the real folder, and the
   nftw cleanup at the end of main relies on that; a second call would find no template left. Each
   buffer is 64 bytes: the 23-character root plus the longest suffix, "/knbtlog.knbt" with 13
   characters, needs 37 with the terminator. */
static void SetPrivateFolders(void)
{
    static char log[64], crash[64], peers[64], config[64];
    /* Stops the test before any engine call if the folder cannot be made. */
    if (mkdtemp(g_root) == NULL) {
        perror("mkdtemp");
        exit(EXIT_FAILURE);
    }
    snprintf(log, sizeof log, "%s/knbtlog.knbt", g_root);
    snprintf(crash, sizeof crash, "%s/crash", g_root);
    snprintf(peers, sizeof peers, "%s/mvbt", g_root);
    snprintf(config, sizeof config, "%s/engine.conf", g_root);
    /* The third argument 1 overwrites any value inherited from the calling environment. */
    setenv("KNBT_EXCEPTION_LOG", log, 1);
    setenv("KNBT_CRASH_DIR", crash, 1);
    setenv("KNBT_PEER_LOG_DIR", peers, 1);
    setenv("KNBT_ENGINE_CONFIG", config, 1); /* no such file: the defaults and the above */
    setenv("XDG_STATE_HOME", g_root, 1);
    setenv("XDG_DATA_HOME", g_root, 1);
    setenv("XDG_CONFIG_HOME", g_root, 1);
}

/* With FTW_DEPTH, nftw visits a folder's entries before the folder itself, so remove() meets only
   empty folders; a nonzero return from remove stops the walk. */
static int RemoveEntry(const char* path, const struct stat* st, int type, struct FTW* ftw)
{
    (void)st;
    (void)type;
    (void)ftw;
    return remove(path);
}

static int calls = 0;
/* Counts every call it gets; the check near the end expects zero because the callback is cleared
   again before any download can finish. */
static void OnResult(int32_t result, KNBT_DOWNLOADER handle)
{
    (void)result;
    (void)handle;
    ++calls;
}

int main(void)
{
    /* The path is spelled out in KNBT_WCHAR units and ends in a zero terminator; the file is never
       created. */
    static const KNBT_WCHAR missing[] = {'/', 'n', 'o', '/', 's', 'u', 'c', 'h', '.',
                                         't', 'o', 'r', 'r', 'e', 'n', 't', 0};
    static const KNBT_WCHAR save[] = {'/', 't', 'm', 'p', 0};
    KNBT_DOWNLOADER_INFO info;
    KNBT_PEER_INFO_LIST* list = NULL;
    KNBT_WCHAR buffer[4];
    uint32_t size = 4;
    KNBT_ENGINE_BYTE_COUNTERS counters;
    KNBT_FIRST_DOWNLOADING_SNAPSHOT snapshot;
    int unknown = 0;
    /* A non-null pointer the engine never returned, used for the unknown-handle case, while NULL
       covers handle 0. */
    KNBT_DOWNLOADER bogus = (KNBT_DOWNLOADER)(void*)&unknown;

    SetPrivateFolders();

    /* Layout, as the records cross the interface. */
    CHECK(sizeof(KNBT_DOWNLOADER_INFO) == 352);
    CHECK(offsetof(KNBT_DOWNLOADER_INFO, wastedBytes) == 56);
    CHECK(offsetof(KNBT_DOWNLOADER_INFO, pieceCount) == 88);
    CHECK(offsetof(KNBT_DOWNLOADER_INFO, infoHash) == 96);
    CHECK(sizeof(KNBT_PEER_INFO) == 224);
    CHECK(offsetof(KNBT_PEER_INFO, downloadedBytes) == 16);
    CHECK(offsetof(KNBT_PEER_INFO, ip) == 32);
    CHECK(offsetof(KNBT_PEER_INFO, client) == 96);
    CHECK(offsetof(KNBT_PEER_INFO_LIST, entries) == 8);
    CHECK(sizeof(KNBT_DOWNLOADER) == sizeof(void*));
    CHECK(KNBT_E_FAIL == 0x80004005u && KNBT_E_INVALIDARG == 0x80070057u);

    /* Calls that do not need the kernel. */
    KNBT_SetDownloadResultCallback(OnResult);
    KNBT_SetDownloadResultCallback(NULL);
    InitializeBtSuppDll();
    KNBT_FreeDownloaderPeerInfoList(NULL);
    KNBT_GetEngineByteCounters(NULL);
    KNBT_GetFirstDownloadingSnapshot(NULL);
    /* Presetting valid to 7 proves the call writes 0 rather than leaving the field untouched. */
    snapshot.valid = 7;
    KNBT_GetFirstDownloadingSnapshot(&snapshot);
    CHECK(snapshot.valid == 0);
    KNBT_GetEngineByteCounters(&counters);
    CHECK(counters.tcpBytes == 0);

    /* A torrent file that does not exist. */
    CHECK(KNBT_Downloader_Initialize(missing, save, NULL, 1, 0, 0, 0, NULL, 1, 1) == NULL);

    /* Handle 0 and an unknown handle. */
    CHECK(KNBT_Downloader_GetState(NULL) == KNBT_STATE_ERROR);
    CHECK(KNBT_Downloader_GetState(bogus) == KNBT_STATE_ERROR);
    CHECK(KNBT_Downloader_GetTotalFileSize(NULL) == 0);
    CHECK(KNBT_Downloader_GetDownloadedBytes(bogus) == 0);
    CHECK(KNBT_Downloader_GetProgress(NULL) == 0.0f);
    CHECK(KNBT_Downloader_GetDownloadSpeed(bogus) == 0);
    CHECK(KNBT_GetDownloaderInfo(NULL, &info) == KNBT_E_FAIL);
    CHECK(KNBT_GetDownloaderPeerInfoList(bogus, &list) == KNBT_E_FAIL && list == NULL);
    /* After the failed call, size must still hold its input of 4. */
    CHECK(KNBT_Downloader_GetFilePathName(NULL, 0, buffer, &size, 1) == KNBT_ERROR_INVALID_STATE);
    CHECK(size == 4);
    CHECK(KNBT_Downloader_Release(bogus, 0) == 0);
    /* All three inputs, a valid address, NULL and an unparseable name, give the same result of 1. */
    CHECK(KNBT_AddHoleServer("127.0.0.1", 8080) == 1);
    CHECK(KNBT_AddHoleServer(NULL, 8080) == 1);
    CHECK(KNBT_AddHoleServer("not.an.address", 8080) == 1);
    /* Neither the negative limit nor the zero limit is checked for any effect; they only must not
       disturb the run. */
    KNBT_SetUploadSpeedLimit(-5);
    KNBT_SetDownloadSpeedLimit(0);
    CHECK(calls == 0);

    /* FTW_PHYS does not follow symbolic links, so the removal stays under g_root; at most 16
       descriptors are held open, and the return value is ignored. */
    nftw(g_root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (failures == 0) printf("all checks passed\n");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
