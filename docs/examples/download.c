/*
 * Downloads one torrent with libknbt: start the engine, add the torrent, poll its state until
 * the download is complete or has failed, release it.
 *
 *   cc download.c $(pkg-config --cflags --libs knbt) -o download
 *   ./download FILE.torrent FOLDER [PORT]
 *
 * Exit status: 0 complete, 1 failed, 2 wrong arguments.
 */
#define _POSIX_C_SOURCE 200809L
#include <knbt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Paths cross the interface as UTF-16; the command line gives UTF-8. NULL for text that is
 * not UTF-8. */
static KNBT_WCHAR* ToUtf16(const char* text)
{
    const unsigned char* s = (const unsigned char*)text;
    size_t n = strlen(text), i = 0, o = 0;
    KNBT_WCHAR* w = calloc(n + 1, sizeof(KNBT_WCHAR));
    while (w != NULL && i < n) {
        unsigned long c = s[i];
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        unsigned long min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : extra == 3 ? 0x10000 : 0;
        if (extra < 0 || (size_t)extra > n - 1 - i) break;
        int bad = 0;
        c &= extra == 0 ? 0x7F : 0x3F >> extra;
        for (int k = 1; k <= extra; ++k) {
            bad |= (s[i + k] & 0xC0) != 0x80;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        if (bad || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) break;
        i += (size_t)extra + 1;
        if (c >= 0x10000) {
            w[o++] = (KNBT_WCHAR)(0xD800 + ((c - 0x10000) >> 10));
            w[o++] = (KNBT_WCHAR)(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            w[o++] = (KNBT_WCHAR)c;
        }
    }
    if (w != NULL && i < n) {
        free(w);
        return NULL;
    }
    return w;
}

/* Called from inside KNBT_Downloader_GetState, on this thread, at most once per result and
 * process: the first complete and the first failed download. */
static void OnResult(int32_t result, KNBT_DOWNLOADER handle)
{
    (void)handle;
    printf("\nresult callback: %s\n", result == KNBT_RESULT_COMPLETE ? "complete" : "failed");
}

int main(int argc, char** argv)
{
    KNBT_STARTUP_PARAM start;
    KNBT_DOWNLOADER download;
    KNBT_WCHAR *torrent, *folder;
    int port = argc > 3 ? atoi(argv[3]) : 6881;
    int result = 1;

    if (argc < 3 || argc > 4 || port < 1 || port > 32754) {
        fprintf(stderr, "usage: %s FILE.torrent FOLDER [PORT (1-32754, default 6881)]\n", argv[0]);
        return 2;
    }
    torrent = ToUtf16(argv[1]);
    folder = ToUtf16(argv[2]);
    if (torrent == NULL || folder == NULL) {
        fprintf(stderr, "the paths must be UTF-8\n");
        return 2;
    }

    /* Start-up: listen on the first free port of PORT..PORT+10. Flags 0 leave out the engine's
     * DHT state and tuning; the session's port mapping and local discovery still run. */
    KNBT_SetDownloadResultCallback(OnResult);
    memset(&start, 0, sizeof(start));
    start.flags = 0;
    start.firstPort = (uint16_t)port;
    start.lastPort = (uint16_t)(port + 10);
    start.protocolId = NULL;
    if (!KNBT_Startup(start)) {
        fprintf(stderr, "the engine cannot listen on ports %d to %d\n", port, port + 10);
        return 1;
    }

    /* Add: sparse files, not paused, no seed mode, standard BitTorrent without compression,
     * no resume file (an empty text would keep one at FOLDER/<name>.knbt). */
    download = KNBT_Downloader_Initialize(torrent, folder, NULL, 1, 0, 0, 0, NULL, 0, 0);
    if (download == NULL) {
        fprintf(stderr, "cannot add %s: missing, unreadable, not a torrent, or added already\n", argv[1]);
        return 1;
    }

    /* Poll: the state and the status record, twice a second. */
    for (;;) {
        const struct timespec half = {0, 500000000L};
        KNBT_DOWNLOADER_STATE state = KNBT_Downloader_GetState(download);
        KNBT_DOWNLOADER_INFO info;
        if (KNBT_GetDownloaderInfo(download, &info) == KNBT_OK)
            printf("\rstate %d  %5.1f%%  %llu of %llu bytes  %d peers", (int)state, (double)info.progressPercent,
                   (unsigned long long)info.downloadedBytes, (unsigned long long)info.totalSize, info.numPeers);
        fflush(stdout);
        if (state == KNBT_STATE_FINISHED || state == KNBT_STATE_SEEDING) {
            printf("\ncomplete\n");
            result = 0;
            break;
        }
        if (state == KNBT_STATE_ERROR) {
            /* A file could not be written or read; the engine's peer log names the cause. */
            fprintf(stderr, "\nthe download failed\n");
            break;
        }
        nanosleep(&half, NULL);
    }

    /* Release: removes the torrent from the engine and keeps the data. */
    KNBT_Downloader_Release(download, 0);
    free(torrent);
    free(folder);
    return result;
}
