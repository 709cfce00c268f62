/*
 * release_exit_child TORRENT DIR RESUME
 * Adds the torrent through libknbt, waits until its files are checked, releases it without
 * deleting anything and ends the process at once (_exit), as a program's quit path does.
 * Exit codes: 0 released, 1 start-up failure, 2 the files were not checked in time.
 * Run it only inside a private network namespace: the engine listens.
 */
#define _POSIX_C_SOURCE 200809L
#include "knbt.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static KNBT_WCHAR* Widen(const char* text)
{
    size_t n = strlen(text);
    KNBT_WCHAR* w = (KNBT_WCHAR*)calloc(n + 1, sizeof(KNBT_WCHAR));
    if (w == NULL) return NULL;
    for (size_t i = 0; i < n; ++i) w[i] = (KNBT_WCHAR)(unsigned char)text[i];
    return w;
}

int main(int argc, char** argv)
{
    KNBT_STARTUP_PARAM start;
    KNBT_DOWNLOADER handle;
    struct timespec pause = {0, 20 * 1000000L};
    int i;

    if (argc != 4) return 1;
    memset(&start, 0, sizeof(start));
    start.firstPort = 0;
    start.lastPort = 0;
    start.protocolId = "knbt test proto";
    if (!KNBT_Startup(start)) return 1;
    handle = KNBT_Downloader_Initialize(Widen(argv[1]), Widen(argv[2]), Widen(argv[3]), 1, 0, 0, 0, NULL, 1, 1);
    if (handle == NULL) return 1;
    /* 60 s: the machine may be loaded; a check of a few pieces takes milliseconds */
    for (i = 0; i < 3000; ++i) {
        KNBT_DOWNLOADER_STATE state = KNBT_Downloader_GetState(handle);
        if (state == KNBT_STATE_DOWNLOADING || state == KNBT_STATE_SEEDING || state == KNBT_STATE_FINISHED) break;
        nanosleep(&pause, NULL);
    }
    if (i == 3000) return 2;
    KNBT_Downloader_Release(handle, 0);
    _exit(0);
}
