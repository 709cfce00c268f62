/*
 * knbt-peer: seeds or downloads one torrent through libknbt, for tests and demos.
 *
 *   knbt-peer seed|get --torrent FILE --dir FOLDER --port N [options]
 *     --resume FILE        resume file of the download (default: none)
 *     --standard           standard mode, no compression (default: custom mode, compression)
 *     --upload-limit N     session upload limit in bytes per second
 *     --download-limit N   session download limit in bytes per second
 *     --stop-at PERCENT    get: release the download once progress reaches PERCENT, wait for its
 *                          resume file and exit 3
 *     --check-no-resave    get: when complete, wait for the resume file written at the finish,
 *                          delete it, release, and fail (exit 4) if it is written again
 *     --status FILE        rewrite FILE with "state done uploaded progress" every 200 ms
 *     --timeout SECONDS    give up after this long (exit 2); default 60
 *
 * Exit codes: 0 complete (get) or timeout reached while seeding (seed), 1 usage or start-up
 * failure, 2 timeout, 3 stopped part-way, 4 the resume file was written again.
 * Run it only inside a private network namespace: it listens and announces.
 */
#define _POSIX_C_SOURCE 200809L
#include "knbt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* UTF-16 copy of an ASCII/UTF-8 path of plain characters (the tests use such paths). */
static KNBT_WCHAR* Widen(const char* text)
{
    size_t n = strlen(text);
    KNBT_WCHAR* w = (KNBT_WCHAR*)calloc(n + 1, sizeof(KNBT_WCHAR));
    if (w == NULL) return NULL;
    for (size_t i = 0; i < n; ++i) w[i] = (KNBT_WCHAR)(unsigned char)text[i];
    return w;
}

static void SleepMs(long ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int Exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && st.st_size > 0;
}

static int WaitForFile(const char* path, double seconds)
{
    double end = Now() + seconds;
    while (Now() < end) {
        if (Exists(path)) return 1;
        SleepMs(50);
    }
    return Exists(path);
}

static void WriteStatus(const char* path, int state, const KNBT_DOWNLOADER_INFO* info)
{
    char temp[4096];
    FILE* f;
    snprintf(temp, sizeof(temp), "%s.tmp", path);
    f = fopen(temp, "w");
    if (f == NULL) return;
    fprintf(f, "%d %llu %llu %.2f\n", state, (unsigned long long)info->downloadedBytes,
            (unsigned long long)info->uploadedBytes, (double)info->progressPercent);
    fclose(f);
    rename(temp, path);
}

int main(int argc, char** argv)
{
    const char *mode = NULL, *torrent = NULL, *dir = NULL, *resume = NULL, *status = NULL;
    int port = 0, standard = 0, checkNoResave = 0, uploadLimit = 0, downloadLimit = 0;
    double stopAt = -1.0, timeout = 60.0, end;
    KNBT_STARTUP_PARAM start;
    KNBT_DOWNLOADER handle;
    KNBT_WCHAR *wTorrent, *wDir, *wResume = NULL;
    int i;

    if (argc < 2) return 1;
    mode = argv[1];
    for (i = 2; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--standard") == 0) { standard = 1; continue; }
        if (strcmp(a, "--check-no-resave") == 0) { checkNoResave = 1; continue; }
        if (v == NULL) { fprintf(stderr, "missing value for %s\n", a); return 1; }
        ++i;
        if (strcmp(a, "--torrent") == 0) torrent = v;
        else if (strcmp(a, "--dir") == 0) dir = v;
        else if (strcmp(a, "--port") == 0) port = atoi(v);
        else if (strcmp(a, "--resume") == 0) resume = v;
        else if (strcmp(a, "--status") == 0) status = v;
        else if (strcmp(a, "--upload-limit") == 0) uploadLimit = atoi(v);
        else if (strcmp(a, "--download-limit") == 0) downloadLimit = atoi(v);
        else if (strcmp(a, "--stop-at") == 0) stopAt = atof(v);
        else if (strcmp(a, "--timeout") == 0) timeout = atof(v);
        else { fprintf(stderr, "unknown option %s\n", a); return 1; }
    }
    if (torrent == NULL || dir == NULL || port <= 0 || (strcmp(mode, "seed") != 0 && strcmp(mode, "get") != 0)) {
        fprintf(stderr, "usage: knbt-peer seed|get --torrent FILE --dir FOLDER --port N [options]\n");
        return 1;
    }

    memset(&start, 0, sizeof(start));
    start.flags = 0; /* no engine DHT state or tuning; peers come from the tracker (and local discovery) */
    start.firstPort = (uint16_t)port;
    start.lastPort = (uint16_t)(port + 10);
    start.protocolId = "knbt test proto";
    if (!KNBT_Startup(start)) { fprintf(stderr, "engine did not start\n"); return 1; }
    if (uploadLimit > 0) KNBT_SetUploadSpeedLimit(uploadLimit);
    if (downloadLimit > 0) KNBT_SetDownloadSpeedLimit(downloadLimit);

    wTorrent = Widen(torrent);
    wDir = Widen(dir);
    if (resume != NULL) wResume = Widen(resume);
    handle = KNBT_Downloader_Initialize(wTorrent, wDir, wResume, 1, 0, 0, 0, NULL, standard ? 0 : 1, standard ? 0 : 1);
    if (handle == NULL) { fprintf(stderr, "torrent not added\n"); return 1; }

    end = Now() + timeout;
    while (Now() < end) {
        KNBT_DOWNLOADER_INFO info;
        int state = KNBT_Downloader_GetState(handle);
        memset(&info, 0, sizeof(info));
        KNBT_GetDownloaderInfo(handle, &info);
        if (status != NULL) WriteStatus(status, state, &info);
        if (strcmp(mode, "get") == 0) {
            if (state == KNBT_STATE_ERROR) { fprintf(stderr, "download failed\n"); return 1; }
            if (stopAt >= 0.0 && info.progressPercent >= stopAt && state == KNBT_STATE_DOWNLOADING) {
                KNBT_Downloader_Release(handle, 0);
                if (resume != NULL && !WaitForFile(resume, 10.0)) { fprintf(stderr, "no resume file\n"); return 1; }
                printf("stopped at %.2f%% with %llu bytes\n", (double)info.progressPercent,
                       (unsigned long long)info.downloadedBytes);
                return 3;
            }
            if (state == KNBT_STATE_FINISHED || state == KNBT_STATE_SEEDING) {
                KNBT_FIRST_DOWNLOADING_SNAPSHOT snapshot;
                KNBT_GetFirstDownloadingSnapshot(&snapshot);
                printf("complete: %llu bytes; first seen downloading with %llu bytes (snapshot %s)\n",
                       (unsigned long long)info.downloadedBytes, (unsigned long long)snapshot.downloadedBytes,
                       snapshot.valid ? "valid" : "not taken");
                if (checkNoResave && resume != NULL) {
                    if (!WaitForFile(resume, 10.0)) { fprintf(stderr, "no resume file at the finish\n"); return 4; }
                    SleepMs(300);
                    unlink(resume);
                    KNBT_Downloader_Release(handle, 0);
                    SleepMs(1500);
                    if (Exists(resume)) { fprintf(stderr, "resume file written again\n"); return 4; }
                }
                return 0;
            }
        }
        SleepMs(200);
    }
    return strcmp(mode, "seed") == 0 ? 0 : 2;
}
