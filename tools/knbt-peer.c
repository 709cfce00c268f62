/*
 * knbt-peer: seeds or downloads one torrent through libknbt, from the command line.
 *
 * Used by the demo, the benchmarks and the download tests, and by anyone trying the engine;
 * `knbt-peer --help` is the reference for its options and exit codes (kUsage below).
 */
#define _POSIX_C_SOURCE 200809L
#include "knbt.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef KNBT_PEER_VERSION
/* Used only when the build does not define the version; --version prints it after "knbt-peer ". */
#define KNBT_PEER_VERSION "unknown"
#endif

/* Exit codes that main returns; kUsage lists the same numbers, so a change here must be made there
   too. An interruption does not use these: main returns 128 plus the signal number, 130 for SIGINT
   and 143 for SIGTERM. */
enum {
    EXIT_DONE = 0,
    EXIT_FAILED = 1,
    EXIT_TIMEOUT = 2,
    EXIT_STOPPED = 3,
    EXIT_RESAVED = 4,
    EXIT_USAGE = 64 /* as sysexits.h: the command line was wrong */
};

/* The engine refuses torrent files above this size (knbt.h, KNBT_Downloader_Initialize). */
#define MAX_TORRENT_FILE_SIZE 52428800LL

/* KNBT_Startup uses a port range as given only when it starts below 32765; the tool asks for
 * N..N+10, so N must not pass this. */
#define MAX_FIRST_PORT 32764

/* How often the main loop asks for the download's state while someone waits for its end, and
 * how often it refreshes the full record (status file, progress line). */
#define STATE_POLL_MS      5
/* Also the sleep between checks once a download is complete or nobody waits; main adds
   RECORD_INTERVAL_MS / 1000.0, that is 0.2 s, to the time of the next record. */
#define RECORD_INTERVAL_MS 200

/* Printed on stdout by --help. Some values in it are repeated from the code: the port bound 32764
   matches MAX_FIRST_PORT, the 200 ms matches RECORD_INTERVAL_MS and the exit numbers match the
   enum above. */
static const char kUsage[] =
    "Usage: knbt-peer seed|get --torrent FILE --dir FOLDER [options]\n"
    "       knbt-peer --help | --version\n"
    "\n"
    "Seeds (seed) or downloads (get) one torrent through the knbt download engine.\n"
    "  seed  serves the data in FOLDER (and fetches what is missing) until it is stopped\n"
    "        or --timeout passes\n"
    "  get   downloads into FOLDER and exits once the download is complete\n"
    "\n"
    "Options:\n"
    "  --torrent FILE        the torrent file (required)\n"
    "  --dir FOLDER          the data folder, created with its parents when missing (required)\n"
    "  --port N              listen on the first free port of N..N+10 (N from 1 to 32764);\n"
    "                        default: a random range that the engine picks\n"
    "  --resume FILE         resume file: read at the start, written when the download is\n"
    "                        complete, stopped or interrupted (default: none)\n"
    "  --standard            standard BitTorrent without compression (default: the engine's\n"
    "                        custom protocol with compressed pieces)\n"
    "  --upload-limit BPS    session upload limit in bytes per second (0: none)\n"
    "  --download-limit BPS  session download limit in bytes per second (0: none)\n"
    "  --timeout SECONDS     stop after this long (default: no time limit)\n"
    "  --stop-at PERCENT     get: release the download once it reaches PERCENT (0-100),\n"
    "                        wait for its resume file and exit 3\n"
    "  --check-no-resave     get: when complete, wait for the resume file written at the\n"
    "                        finish, delete it, release the download and exit 4 if it is\n"
    "                        written again\n"
    "  --status FILE         rewrite FILE every 200 ms, and at once when the state changes,\n"
    "                        with \"state done uploaded progress\" (state as KNBT_STATE_* in\n"
    "                        knbt.h)\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "The listening port is printed at the start. A progress line (percent, rate, peers,\n"
    "time left) is shown while standard error is a terminal. Ctrl-C (SIGINT) or SIGTERM\n"
    "releases the download, waits for its resume file and exits. Paths are UTF-8.\n"
    "The engine keeps port mapping (UPnP, NAT-PMP) and local service discovery on and\n"
    "announces to the torrent's trackers: run it on a network where that is wanted, or\n"
    "inside a private network namespace.\n"
    "\n"
    "Exit status:\n"
    "  0    get: the download is complete; seed: --timeout passed\n"
    "  1    failure: the engine did not start, the torrent or folder cannot be used, or the\n"
    "       download failed (the engine's peer log, knbtpeerlog.txt, names the cause)\n"
    "  2    get: --timeout passed before the download was complete\n"
    "  3    get: released at --stop-at\n"
    "  4    get: the resume file was written again (--check-no-resave)\n"
    "  64   usage error: unknown option, missing or invalid value\n"
    "  130  interrupted by SIGINT (143: by SIGTERM); the download was released\n";

/* The last stop signal and how many arrived. */
static volatile sig_atomic_t g_signal = 0;
/* Every stop signal adds one. ReleaseAndSave records the count before it releases, so only a
   signal that arrives later ends its wait for the resume file. */
static volatile sig_atomic_t g_signalCount = 0;

/* Stores only sig_atomic_t values; the main loop reads g_signal on each pass and does the
   releasing and reporting there. */
static void OnSignal(int signo)
{
    g_signal = signo;
    g_signalCount = g_signalCount + 1;
}

/* "knbt-peer: <message><end>" on stderr. */
static void Say(const char* end, const char* format, va_list args)
{
    /* The caller owns va_start and va_end; the list is read once here. */
    fputs("knbt-peer: ", stderr);
    vfprintf(stderr, format, args);
    fputs(end, stderr);
}

/* Reports a failure on its own line; each caller picks its own exit code afterwards. */
static void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Say("\n", format, args);
    va_end(args);
}

/* Returns EXIT_USAGE so that a caller can write `return UsageError(...)` and exit with 64. */
static int UsageError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Say("\nTry 'knbt-peer --help' for more information.\n", format, args);
    va_end(args);
    return EXIT_USAGE;
}

/* ---- numbers ------------------------------------------------------------------------------ */

/* A whole decimal number in [low, high], nothing else in the text. */
static int ParseLong(const char* text, long low, long high, long* out)
{
    char* end = NULL;
    long value;
    /* Without this check, strtol would read "" as 0 with end at the terminator, and an empty value
       would pass as the number 0. */
    if (text[0] == '\0') return 0;
    /* strtol sets errno only on overflow (ERANGE), so a value left over from an earlier call would
       reject good input. */
    errno = 0;
    value = strtol(text, &end, 10);
    /* "12x" stops at 'x' and fails on *end; "40000" as --port fails on value > high (32764).
       strtol skips leading white space, so " 5" is read as 5. */
    if (errno != 0 || *end != '\0' || value < low || value > high) return 0;
    *out = value;
    return 1;
}

/* A finite decimal number in [low, high]. */
static int ParseDouble(const char* text, double low, double high, double* out)
{
    char* end = NULL;
    double value;
    if (text[0] == '\0') return 0;
    errno = 0;
    value = strtod(text, &end);
    /* strtod accepts "inf" and "nan"; isfinite turns both away, and NaN would otherwise pass
       because every comparison with it is false. */
    if (errno != 0 || *end != '\0' || !isfinite(value) || value < low || value > high) return 0;
    *out = value;
    return 1;
}

/* ---- text --------------------------------------------------------------------------------- */

/* UTF-16 copy of UTF-8 text; NULL when the text is not well-formed UTF-8 (overlong forms,
 * surrogates and values above U+10FFFF included) or memory runs out. */
static KNBT_WCHAR* Utf8ToUtf16(const char* text)
{
    const unsigned char* s = (const unsigned char*)text;
    size_t n = strlen(text), i = 0, o = 0;
    /* Each code point takes at least as many bytes as UTF-16 units (1, 2 or 3 bytes give one unit,
       4 bytes give two), so n units plus the terminator always suffice. */
    KNBT_WCHAR* w = (KNBT_WCHAR*)calloc(n + 1, sizeof(KNBT_WCHAR)); /* never more units than bytes */
    if (w == NULL) return NULL;
    while (i < n) {
        /* The lead byte sets how many continuation bytes follow and the smallest value that this
           length may carry. */
        unsigned long c = s[i];
        int extra;
        unsigned long min;
        if (c < 0x80) {
            extra = 0;
            min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
            c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
            c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
            c &= 0x07;
        } else {
            free(w);
            return NULL;
        }
        /* n - 1 - i is the number of bytes after the lead (i < n, so it cannot wrap). For example
           with n = 3 and i = 2, a lead 0xC3 needs 1 more byte but 0 remain, so the text is
           rejected. */
        if ((size_t)extra > n - 1 - i) {
            free(w);
            return NULL;
        } /* cut short */
        /* Each continuation byte must be 10xxxxxx and adds its low 6 bits to the value. */
        for (int k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                free(w);
                return NULL;
            }
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        /* After decoding: F4 90 80 80 gives 0x110000 (too large), ED A0 80 gives 0xD800 (a
           surrogate), and E0 80 80 gives 0 (overlong), so all three are rejected. */
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            free(w);
            return NULL;
        }
        i += (size_t)extra + 1;
        /* Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, the
           high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00. */
        if (c >= 0x10000) {
            c -= 0x10000;
            w[o++] = (KNBT_WCHAR)(0xD800 + (c >> 10));
            w[o++] = (KNBT_WCHAR)(0xDC00 + (c & 0x3FF));
        } else {
            w[o++] = (KNBT_WCHAR)c;
        }
    }
    w[o] = 0;
    return w;
}

/* "12.3 MiB" and the like. */
static void FormatBytes(char* out, size_t size, double bytes)
{
    /* Divides by 1024 until the value is below 1024: 1536 gives "1.5 KiB" and 500 gives "500 B"
       without decimals. */
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    /* u stops at 4, so values of a thousand TiB or more still print in TiB. */
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    if (u == 0)
        snprintf(out, size, "%.0f %s", bytes, units[u]);
    else
        snprintf(out, size, "%.1f %s", bytes, units[u]);
}

static void FormatDuration(char* out, size_t size, double seconds)
{
    long s;
    /* !(seconds >= 0.0) catches negative values and NaN; DrawProgress passes -1.0 when the rate is
       0. 359999 s is 99:59:59, so the hours never pass two digits. */
    if (!(seconds >= 0.0) || seconds > 359999.0) {
        snprintf(out, size, "--:--");
        return;
    }
    /* Rounded to whole seconds: 59.6 becomes 60 and prints "1:00", and 3725 prints "1:02:05". */
    s = (long)(seconds + 0.5);
    if (s >= 3600)
        snprintf(out, size, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        snprintf(out, size, "%ld:%02ld", s / 60, s % 60);
}

/* ---- time and files ----------------------------------------------------------------------- */

static void SleepMs(long ms)
{
    /* 1500 ms becomes 1 s plus 500000000 ns. */
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL); /* a signal ends it early; the loops look at the flag */
}

/* The monotonic clock keeps timeouts and waits unaffected by changes to the wall clock. */
static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int Exists(const char* path)
{
    struct stat st;
    /* A file of size 0 counts as absent, so a file that has been created but not yet filled is not
       taken as present. */
    return stat(path, &st) == 0 && st.st_size > 0;
}

static int WaitForFile(const char* path, double seconds)
{
    /* Polls every 50 ms; the check after the loop counts a file that appears during the last
       sleep. */
    double end = Now() + seconds;
    while (Now() < end) {
        if (Exists(path)) return 1;
        SleepMs(50);
    }
    return Exists(path);
}

/* What identifies one version of a file: a rewrite changes at least one of these. */
typedef struct FileStamp {
    /* 0 when the file is missing or empty; every other field is then zero. */
    int exists;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
} FileStamp;

static FileStamp Stamp(const char* path)
{
    FileStamp f;
    struct stat st;
    memset(&f, 0, sizeof(f));
    /* A NULL path, when no --resume is given, yields a stamp of a missing file, so main can take a
       stamp without checking first. */
    if (path != NULL && stat(path, &st) == 0 && st.st_size > 0) {
        f.exists = 1;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.size = st.st_size;
        f.mtime = st.st_mtim;
    }
    return f;
}

static int StampChanged(const FileStamp* a, const FileStamp* b)
{
    /* Two stamps of missing files are equal. */
    if (a->exists != b->exists) return 1;
    if (!a->exists) return 0;
    /* A rewrite through a rename gives a new inode, and the nanoseconds of mtime show a rewrite of
       the same size within the same second. */
    return a->dev != b->dev || a->ino != b->ino || a->size != b->size || a->mtime.tv_sec != b->mtime.tv_sec ||
           a->mtime.tv_nsec != b->mtime.tv_nsec;
}

/* Waits until the file differs from `before`; a stop signal after the first `signalsAtStart`
 * ends the wait. */
static int WaitForNewVersion(const char* path, const FileStamp* before, double seconds, int signalsAtStart)
{
    double end = Now() + seconds;
    for (;;) {
        FileStamp now = Stamp(path);
        /* The new stamp must show a file that exists, so deleting the file does not count as a new
           version. */
        if (now.exists && StampChanged(before, &now)) return 1;
        /* Compares counts, so the signal that began the release does not end the wait; only a
           later one does. */
        if (Now() >= end || g_signalCount != signalsAtStart) return 0;
        SleepMs(50);
    }
}

static void WriteStatus(const char* path, int state, const KNBT_DOWNLOADER_INFO* info)
{
    /* Writes to "<path>.tmp" and renames it over path, so a reader sees either the old line or the
       whole new one, never a half-written file. */
    char temp[4096];
    FILE* f;
    snprintf(temp, sizeof(temp), "%s.tmp", path);
    f = fopen(temp, "w");
    /* On failure nothing is reported; the next record tries again. */
    if (f == NULL) return;
    /* One line, e.g. "<state> 1048576 0 12.50": the state number, bytes downloaded, bytes uploaded
       and percent done. */
    fprintf(f, "%d %llu %llu %.2f\n", state, (unsigned long long)info->downloadedBytes,
            (unsigned long long)info->uploadedBytes, (double)info->progressPercent);
    fclose(f);
    rename(temp, path);
}

/* mkdir -p; 0 with errno set on failure. */
static int MakeFolders(const char* path)
{
    /* Creates each prefix that ends at a '/' or at the end: for "/tmp/x" it creates "/tmp"
       (already there) and then "/tmp/x". */
    char buffer[PATH_MAX];
    size_t n = strlen(path);
    struct stat st;
    /* An empty path or one that does not fit the buffer with its terminator fails before anything
       is created. */
    if (n == 0 || n >= sizeof(buffer)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(buffer, path, n + 1);
    /* Starting at 1 keeps a leading '/' from asking for an empty path. */
    for (size_t i = 1; i <= n; ++i) {
        if (buffer[i] != '/' && buffer[i] != '\0') continue;
        /* A slash after a slash is skipped, so "a//b" and a trailing slash in "a/b/" create no
           empty or repeated prefix. */
        if (buffer[i - 1] == '/') continue;
        buffer[i] = '\0';
        /* An existing entry is accepted; the stat that follows makes sure it is a folder, and a
           file in the way fails with ENOTDIR. */
        if (mkdir(buffer, 0777) != 0 && errno != EEXIST) return 0;
        if (stat(buffer, &st) != 0) return 0;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return 0;
        }
        /* Puts back the '/' or terminator that was cut, so the next prefix is longer. */
        buffer[i] = path[i];
    }
    return 1;
}

/* A cause for a torrent file that the engine would not load; 1 when it looks loadable. */
static int CheckTorrentFile(const char* path)
{
    struct stat st;
    char first = 0;
    /* Checks the path the engine will get, with its open and read errors reported here by name. */
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail("cannot open the torrent file '%s': %s", path, strerror(errno));
        return 0;
    }
    if (fstat(fd, &st) != 0) {
        Fail("cannot read the torrent file '%s': %s", path, strerror(errno));
        close(fd);
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        Fail("'%s' is a folder, not a torrent file", path);
        close(fd);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        Fail("'%s' is not a regular file, not a torrent file", path);
        close(fd);
        return 0;
    }
    /* The same bound as the engine's, so an oversized file is reported with its size instead of as
       an unreadable torrent. */
    if ((long long)st.st_size > MAX_TORRENT_FILE_SIZE) {
        Fail("the torrent file '%s' is too large: %lld bytes (the engine reads at most %lld)", path,
             (long long)st.st_size, MAX_TORRENT_FILE_SIZE);
        close(fd);
        return 0;
    }
    /* For an empty file read returns 0, which is not an error here; the size test below reports
       that case. */
    if (read(fd, &first, 1) != 1 && st.st_size > 0) {
        Fail("cannot read the torrent file '%s': %s", path, strerror(errno));
        close(fd);
        return 0;
    }
    close(fd);
    /* A bencoded dictionary begins with 'd'; only the first byte is checked, and the engine judges
       the rest. */
    if (st.st_size == 0 || first != 'd') {
        Fail("'%s' is not a torrent file (it does not hold a bencoded dictionary)", path);
        return 0;
    }
    return 1;
}

/* A cause for a data folder that cannot be used; 1 when it can. */
static int CheckFolder(const char* path, int mustWrite)
{
    struct stat st;
    /* An existing path that is not a folder fails in both modes; a missing folder passes for seed
       without being created. */
    if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
        Fail("'%s' is not a folder", path);
        return 0;
    }
    if (!mustWrite) return 1;
    /* Only get creates the folder and its parents. */
    if (!MakeFolders(path)) {
        Fail("cannot create the folder '%s': %s", path, strerror(errno));
        return 0;
    }
    /* Writing and searching rights are both needed to create files inside the folder. */
    if (access(path, W_OK | X_OK) != 0) {
        Fail("cannot write to the folder '%s': %s", path, strerror(errno));
        return 0;
    }
    return 1;
}

/* ---- the listening port ------------------------------------------------------------------- */

/* The TCP port this process listens on: the engine chooses within the range, so read it back
 * from the kernel's socket table (the listening sockets whose inodes are among our files). */
static int ListeningPort(void)
{
    /* The IPv4 table is read first; the IPv6 table only when no listening socket was found in it. */
    static const char* const tables[] = {"/proc/self/net/tcp", "/proc/self/net/tcp6"};
    /* At most 256 socket inodes are collected; sockets beyond that are not looked at. */
    unsigned long inodes[256];
    int count = 0, port = 0;
    DIR* fds = opendir("/proc/self/fd");
    struct dirent* e;
    if (fds == NULL) return 0;
    while ((e = readdir(fds)) != NULL && count < 256) {
        char link[64], target[64];
        ssize_t n;
        unsigned long inode;
        /* Each descriptor link of a socket reads "socket:[<inode>]"; files, pipes and unreadable
           links are skipped. */
        snprintf(link, sizeof(link), "/proc/self/fd/%s", e->d_name);
        n = readlink(link, target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (sscanf(target, "socket:[%lu]", &inode) == 1) inodes[count++] = inode;
    }
    closedir(fds);
    for (size_t t = 0; t < 2 && port == 0; ++t) {
        char line[512];
        FILE* f = fopen(tables[t], "r");
        if (f == NULL) continue;
        /* The first line holds column names; a table with no lines is skipped. */
        if (fgets(line, sizeof(line), f) == NULL) {
            fclose(f);
            continue;
        } /* header */
        while (port == 0 && fgets(line, sizeof(line), f) != NULL) {
            char local[64];
            unsigned int localPort, st;
            unsigned long inode;
            /* sl local rem st tx:rx tr:tm retrnsmt uid timeout inode */
            if (sscanf(line, " %*s %63[0-9A-Fa-f]:%x %*s %x %*s %*s %*s %*s %*s %lu", local, &localPort, &st, &inode) !=
                4)
                continue;
            if (st != 0x0A) continue; /* LISTEN */
            for (int i = 0; i < count; ++i)
                if (inodes[i] == inode) {
                    /* The first listening socket of this process in the table gives the port, read
                       in hex: 1F90 is 8080. */
                    port = (int)localPort;
                    break;
                }
        }
        fclose(f);
    }
    return port;
}

/* ---- progress ----------------------------------------------------------------------------- */

typedef struct Progress {
    /* Only set when standard error is a terminal; nothing is drawn otherwise, though the upload
       rate is still tracked. */
    int enabled;   /* standard error is a terminal */
    int shown;     /* a line is on screen */
    int width;     /* its length, to blank out a longer one */
    double last;   /* when it was drawn */
    /* 0 until the first sample, so the first call only records a starting point. */
    double upTime; /* upload rate: the last sample */
    uint64_t upBytes;
    /* A moving average: each sample counts 30 % and the previous value 70 %, so 100 followed by a
       sample of 200 gives 130. */
    double upRate;
} Progress;

static const char* StateName(int state)
{
    /* Any value not listed, KNBT_STATE_ERROR among them, shows as "error". */
    switch (state) {
    case KNBT_STATE_QUEUED: return "queued";
    case KNBT_STATE_CHECKING: return "checking files";
    case KNBT_STATE_DOWNLOADING_METADATA: return "fetching metadata";
    case KNBT_STATE_DOWNLOADING: return "downloading";
    case KNBT_STATE_PAUSED: return "paused";
    case KNBT_STATE_FINISHED: return "finished";
    case KNBT_STATE_SEEDING: return "seeding";
    case KNBT_STATE_ALLOCATING: return "allocating";
    default: return "error";
    }
}

static void DrawProgress(Progress* p, int state, const KNBT_DOWNLOADER_INFO* info, int downRate, double now)
{
    char line[256], done[32], total[32], rate[32], eta[32], up[32];
    int n;
    /* Sampled on every call, not only when drawn, so the rate covers the time between records
       (about 200 ms). */
    if (p->upTime > 0.0 && now > p->upTime) {
        const double sample = (double)(info->uploadedBytes - p->upBytes) / (now - p->upTime);
        p->upRate = p->upRate * 0.7 + sample * 0.3;
    }
    p->upTime = now;
    p->upBytes = info->uploadedBytes;
    /* Redrawn at most every 0.5 s. */
    if (!p->enabled || now - p->last < 0.5) return;
    p->last = now;

    FormatBytes(done, sizeof(done), (double)info->downloadedBytes);
    FormatBytes(total, sizeof(total), (double)info->totalSize);
    FormatBytes(rate, sizeof(rate), (double)downRate);
    FormatBytes(up, sizeof(up), p->upRate);
    if (state == KNBT_STATE_DOWNLOADING) {
        /* Time left is the bytes left divided by the download rate: 10 MiB left at 1 MiB/s gives
           "0:10"; a rate of 0 passes -1.0 and shows "--:--". */
        const double left = (double)(info->totalSize - info->downloadedBytes);
        FormatDuration(eta, sizeof(eta), downRate > 0 ? left / (double)downRate : -1.0);
        n = snprintf(line, sizeof(line), "%5.1f%%  %s of %s  %s/s  %d peer%s  ETA %s", (double)info->progressPercent,
                     done, total, rate, info->numPeers, info->numPeers == 1 ? "" : "s", eta);
    } else if (state == KNBT_STATE_SEEDING || state == KNBT_STATE_FINISHED) {
        n = snprintf(line, sizeof(line), "%s  %5.1f%%  %s  up %s/s  %d peer%s", StateName(state),
                     (double)info->progressPercent, total, up, info->numPeers, info->numPeers == 1 ? "" : "s");
    } else {
        n = snprintf(line, sizeof(line), "%s  %5.1f%%", StateName(state), (double)info->progressPercent);
    }
    /* snprintf returns the length it wanted to write, which can exceed the buffer; it is clipped
       to what the buffer holds. */
    if (n < 0) return;
    if (n > (int)sizeof(line) - 1) n = (int)sizeof(line) - 1;
    /* '\r' returns to the start of the line, and spaces cover the rest of a longer earlier line:
       10 spaces when it was 60 characters and the new one is 50. */
    fprintf(stderr, "\r%s%*s", line, p->width > n ? p->width - n : 0, "");
    fflush(stderr);
    p->width = n;
    p->shown = 1;
}

/* Ends the progress line so that the next message starts on its own line. */
static void EndProgress(Progress* p)
{
    /* Only a line that is on screen is ended, so no empty line appears when nothing was drawn. */
    if (p->shown) fputc('\n', stderr);
    p->shown = 0;
    p->width = 0;
}

/* ---- stopping ----------------------------------------------------------------------------- */

/* Releases the download, keeping its data, and waits for the resume file that the release asks
 * for (the engine writes it with a rename, so a new version is whole). `savedAtFinish`: the
 * engine wrote it when the download completed and writes it only once, so an existing file
 * counts after a short wait. A second signal ends the wait. Returns 1 when a resume file is in
 * place (or none was asked for). */
static int ReleaseAndSave(KNBT_DOWNLOADER handle, const char* resume, const FileStamp* atStart, int savedAtFinish)
{
    /* Taken before the release, so the signal that led here does not end the wait and only a later
       one does. */
    const int signals = g_signalCount;
    KNBT_Downloader_Release(handle, 0);
    /* With no resume file there is nothing to wait for. */
    if (resume == NULL) return 1;
    /* 5 s when the file was written at the finish, 30 s otherwise. */
    if (WaitForNewVersion(resume, atStart, savedAtFinish ? 5.0 : 30.0, signals)) return 1;
    /* When it was written at the finish no new version may follow, so a file already in place is
       enough. */
    return savedAtFinish && Exists(resume);
}

int main(int argc, char** argv)
{
    const char *mode = NULL, *torrent = NULL, *dir = NULL, *resume = NULL, *status = NULL;
    long port = 0, uploadLimit = 0, downloadLimit = 0;
    int standard = 0, checkNoResave = 0, get, listening, lastState = -1;
    double stopAt = -1.0, timeout = -1.0, end, nextRecord = 0.0;
    KNBT_DOWNLOADER_INFO info;
    KNBT_STARTUP_PARAM start;
    KNBT_DOWNLOADER handle;
    KNBT_WCHAR *wTorrent, *wDir, *wResume = NULL;
    FileStamp resumeAtStart;
    Progress progress;
    struct sigaction sa;
    sigset_t stopSignals;

    /* A first pass finds --help and --version anywhere, so "knbt-peer get --help" prints help
       before the command or options are checked. */
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return EXIT_DONE;
        }
        if (strcmp(argv[i], "--version") == 0 || strcmp(argv[i], "-V") == 0) {
            printf("knbt-peer %s\n", KNBT_PEER_VERSION);
            return EXIT_DONE;
        }
    }
    if (argc < 2) return UsageError("missing command: seed or get");
    /* The command must be the first argument; options follow it. */
    mode = argv[1];
    if (strcmp(mode, "seed") != 0 && strcmp(mode, "get") != 0)
        return UsageError("unknown command '%s': use seed or get", mode);
    get = strcmp(mode, "get") == 0;

    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        /* The possible value of an option; NULL when it is the last argument. */
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--standard") == 0) {
            standard = 1;
            continue;
        }
        if (strcmp(a, "--check-no-resave") == 0) {
            checkNoResave = 1;
            continue;
        }
        /* Anything that does not start with "--", or is not an option taking a value, is rejected,
           positional arguments included. */
        if (strncmp(a, "--", 2) != 0 ||
            (strcmp(a, "--torrent") != 0 && strcmp(a, "--dir") != 0 && strcmp(a, "--port") != 0 &&
             strcmp(a, "--resume") != 0 && strcmp(a, "--status") != 0 && strcmp(a, "--upload-limit") != 0 &&
             strcmp(a, "--download-limit") != 0 && strcmp(a, "--stop-at") != 0 && strcmp(a, "--timeout") != 0))
            return UsageError("unknown option '%s'", a);
        if (v == NULL) return UsageError("missing value for %s", a);
        /* Skips the value, so it is not read again as an option. */
        ++i;
        if (strcmp(a, "--torrent") == 0)
            torrent = v;
        else if (strcmp(a, "--dir") == 0)
            dir = v;
        else if (strcmp(a, "--resume") == 0)
            resume = v;
        else if (strcmp(a, "--status") == 0)
            status = v;
        else if (strcmp(a, "--port") == 0) {
            if (!ParseLong(v, 1, MAX_FIRST_PORT, &port))
                return UsageError("invalid --port '%s': a number from 1 to %d", v, MAX_FIRST_PORT);
        } else if (strcmp(a, "--upload-limit") == 0) {
            /* The engine takes the limits as int32_t, hence the bound. */
            if (!ParseLong(v, 0, INT32_MAX, &uploadLimit))
                return UsageError("invalid --upload-limit '%s': bytes per second, 0 to %ld", v, (long)INT32_MAX);
        } else if (strcmp(a, "--download-limit") == 0) {
            if (!ParseLong(v, 0, INT32_MAX, &downloadLimit))
                return UsageError("invalid --download-limit '%s': bytes per second, 0 to %ld", v, (long)INT32_MAX);
        } else if (strcmp(a, "--stop-at") == 0) {
            if (!ParseDouble(v, 0.0, 100.0, &stopAt))
                return UsageError("invalid --stop-at '%s': a percentage from 0 to 100", v);
        } else {
            /* The lower bound 0.001 turns away 0; -1.0, the default, stands for no time limit. */
            if (!ParseDouble(v, 0.001, 1e9, &timeout))
                return UsageError("invalid --timeout '%s': a number of seconds above 0", v);
        }
    }
    if (torrent == NULL) return UsageError("missing --torrent FILE");
    if (dir == NULL) return UsageError("missing --dir FOLDER");
    /* Both options act only on a download in progress, so seed rejects them. */
    if (!get && (stopAt >= 0.0 || checkNoResave)) return UsageError("--stop-at and --check-no-resave are for get");

    /* Converted before the files are checked, so a path that is not UTF-8 is a usage error (64)
       naming the first bad path. */
    wTorrent = Utf8ToUtf16(torrent);
    wDir = Utf8ToUtf16(dir);
    if (resume != NULL) wResume = Utf8ToUtf16(resume);
    if (wTorrent == NULL || wDir == NULL || (resume != NULL && wResume == NULL))
        return UsageError("a path is not valid UTF-8: %s", wTorrent == NULL ? torrent : wDir == NULL ? dir : resume);
    /* Seed does not create its folder; get creates it with its parents. */
    if (!CheckTorrentFile(torrent) || !CheckFolder(dir, get)) return EXIT_FAILED;

    /* The engine's threads inherit a mask that keeps the stop signals for this thread, which
     * then sees them at once. */
    memset(&sa, 0, sizeof(sa));
    /* The handler is in place before the block, so a signal that comes while it is blocked stays
       pending and is delivered at the unblock below, to be seen on the loop's first check. */
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, NULL);

    memset(&start, 0, sizeof(start));
    start.flags = 0; /* no engine DHT state or tuning; peers come from the tracker (and local discovery) */
    start.firstPort = (uint16_t)port;
    /* Port 0 leaves both ends 0 for the engine to choose; --port 6881 asks for 6881..6891. */
    start.lastPort = (uint16_t)(port == 0 ? 0 : port + 10);
    start.protocolId = "knbt test proto";
    /* Nonzero when the engine listens on a port; the rest of the setup depends on it. */
    listening = KNBT_Startup(start);
    /* 0 means no limit, so no call is made. */
    if (uploadLimit > 0) KNBT_SetUploadSpeedLimit((int32_t)uploadLimit);
    if (downloadLimit > 0) KNBT_SetDownloadSpeedLimit((int32_t)downloadLimit);

    /* Taken before the download starts, so a resume file written by this run counts as a new
       version. */
    resumeAtStart = Stamp(resume);
    /* Not tried when startup failed. The last two arguments are 0 with --standard and 1 otherwise. */
    handle = listening ? KNBT_Downloader_Initialize(wTorrent, wDir, wResume, 1, 0, 0, 0, NULL, standard ? 0 : 1,
                                                    standard ? 0 : 1)
                       : NULL;
    /* Unblocked in this thread only, after the engine's threads exist. */
    sigprocmask(SIG_UNBLOCK, &stopSignals, NULL);
    if (!listening) {
        if (port != 0)
            Fail("the engine could not listen on any port of %ld..%ld", port, port + 10);
        else
            Fail("the engine could not listen on a port");
        return EXIT_FAILED;
    }
    if (handle == NULL) {
        Fail("'%s' is not a valid torrent file: the engine could not load it", torrent);
        return EXIT_FAILED;
    }
    {
        /* Up to 20 tries 50 ms apart, about one second, because the engine may open its listening
           socket after Initialize returns. */
        int actual = 0;
        for (int tries = 0; tries < 20 && actual == 0; ++tries) {
            actual = ListeningPort();
            if (actual == 0) SleepMs(50);
        }
        if (actual != 0)
            printf("listening on port %d\n", actual);
        else
            printf("listening (port unknown)\n");
        /* Flushed so that a script reading the pipe learns the port at once. */
        fflush(stdout);
    }

    memset(&progress, 0, sizeof(progress));
    progress.enabled = isatty(STDERR_FILENO);
    /* With no timeout, HUGE_VAL keeps the loop going until one of the exits inside it. */
    end = timeout > 0.0 ? Now() + timeout : HUGE_VAL;
    memset(&info, 0, sizeof(info));
    while (Now() < end) {
        int state, fresh = 0;
        double now;
        if (g_signal) {
            const int signo = g_signal;
            /* The last state seen tells ReleaseAndSave whether the resume file was already written
               at the finish. */
            const int savedAtFinish = lastState == KNBT_STATE_FINISHED || lastState == KNBT_STATE_SEEDING;
            EndProgress(&progress);
            if (resume != NULL)
                fprintf(stderr,
                        "knbt-peer: interrupted by %s: releasing the download and waiting for its resume file\n",
                        signo == SIGINT ? "SIGINT" : "SIGTERM");
            else
                fprintf(stderr, "knbt-peer: interrupted by %s: releasing the download (no resume file: none given)\n",
                        signo == SIGINT ? "SIGINT" : "SIGTERM");
            if (ReleaseAndSave(handle, resume, &resumeAtStart, savedAtFinish)) {
                if (resume != NULL) fprintf(stderr, "knbt-peer: resume file written: %s\n", resume);
            } else if (g_signalCount > 1) {
                fprintf(stderr, "knbt-peer: interrupted again: not waiting for the resume file\n");
            } else {
                fprintf(stderr, "knbt-peer: the resume file was not written: %s\n", resume);
            }
            /* 130 for SIGINT, 143 for SIGTERM, as the shell reports a process ended by that
               signal. */
            return 128 + signo;
        }
        state = KNBT_Downloader_GetState(handle);
        now = Now();
        /* The state is cheap to ask for and is asked for often, so that whoever waits for the
         * end (a script, a benchmark) learns of it within milliseconds; the full record, the
         * status file and the progress line follow every 200 ms and on every change. */
        if (state != lastState || now >= nextRecord) {
            /* Cleared first so that fields the engine leaves unset are zero. */
            memset(&info, 0, sizeof(info));
            KNBT_GetDownloaderInfo(handle, &info);
            if (status != NULL) WriteStatus(status, state, &info);
            DrawProgress(&progress, state, &info, KNBT_Downloader_GetDownloadSpeed(handle), now);
            /* Counted from this record, so a state change also pushes the next timed record back
               by 200 ms. */
            nextRecord = now + RECORD_INTERVAL_MS / 1000.0;
            /* --stop-at is judged only on a fresh record, since the info may otherwise be up to
               200 ms old. */
            fresh = 1;
        }
        /* Printed once on entering the checking state, and only when no progress line shows it. */
        if (state == KNBT_STATE_CHECKING && lastState != KNBT_STATE_CHECKING && !progress.enabled) {
            printf("checking the files in %s\n", dir);
            fflush(stdout);
        }
        /* Updated after the record check, so a change of state forces a record in the same pass. */
        lastState = state;
        if (state == KNBT_STATE_ERROR) {
            EndProgress(&progress);
            Fail("the download failed: the engine reports an error for the torrent (a file of it could not be "
                 "written or read; the engine's peer log, knbtpeerlog.txt, names the cause)");
            KNBT_Downloader_Release(handle, 0);
            return EXIT_FAILED;
        }
        if (get) {
            /* Checked only while downloading; --stop-at 0 releases at the first fresh record in
               that state. Without --resume ReleaseAndSave returns 1 at once. */
            if (fresh && stopAt >= 0.0 && info.progressPercent >= stopAt && state == KNBT_STATE_DOWNLOADING) {
                EndProgress(&progress);
                if (!ReleaseAndSave(handle, resume, &resumeAtStart, 0)) {
                    Fail("no resume file after the release: %s", resume);
                    return EXIT_FAILED;
                }
                printf("stopped at %.2f%% with %llu bytes\n", (double)info.progressPercent,
                       (unsigned long long)info.downloadedBytes);
                return EXIT_STOPPED;
            }
            /* For get the first finished or seeding state ends the run; seed keeps going until a
               signal or the timeout. */
            if (state == KNBT_STATE_FINISHED || state == KNBT_STATE_SEEDING) {
                KNBT_FIRST_DOWNLOADING_SNAPSHOT snapshot;
                EndProgress(&progress);
                KNBT_GetFirstDownloadingSnapshot(&snapshot);
                printf("complete: %llu bytes; first seen downloading with %llu bytes (snapshot %s)\n",
                       (unsigned long long)info.downloadedBytes, (unsigned long long)snapshot.downloadedBytes,
                       snapshot.valid ? "valid" : "not taken");
                fflush(stdout);
                /* Without --resume this check is skipped and the usual finish below applies. */
                if (checkNoResave && resume != NULL) {
                    /* Waits up to 10 s for the file written at the finish. */
                    if (!WaitForFile(resume, 10.0)) {
                        Fail("no resume file at the finish: %s", resume);
                        return EXIT_RESAVED;
                    }
                    SleepMs(300);
                    /* Deleted before the release, so a file present 1.5 s after the release was
                       written again. */
                    unlink(resume);
                    KNBT_Downloader_Release(handle, 0);
                    SleepMs(1500);
                    if (Exists(resume)) {
                        Fail("the resume file was written again: %s", resume);
                        return EXIT_RESAVED;
                    }
                    return EXIT_DONE;
                }
                /* The engine writes the resume file at the finish; let it land before exiting. */
                if (!ReleaseAndSave(handle, resume, &resumeAtStart, 1))
                    Fail("no resume file at the finish: %s", resume);
                /* A missing resume file is only reported; the download is complete, so the exit
                   code stays 0. */
                return EXIT_DONE;
            }
        }
        /* Once the download is complete only a failure or the end is left to notice. */
        SleepMs((get || status != NULL) && state != KNBT_STATE_FINISHED && state != KNBT_STATE_SEEDING
                    ? STATE_POLL_MS
                    : RECORD_INTERVAL_MS);
    }
    /* Reached only when the timeout passes. */
    EndProgress(&progress);
    if (get) Fail("timed out after %g s before the download was complete", timeout);
    /* The download is released only when a resume file was given. */
    if (resume != NULL && !ReleaseAndSave(handle, resume, &resumeAtStart,
                                          lastState == KNBT_STATE_FINISHED || lastState == KNBT_STATE_SEEDING))
        Fail("no resume file after the release: %s", resume);
    /* Seed ends on its timeout as planned; for get the timeout means the download was not
       complete. */
    return get ? EXIT_TIMEOUT : EXIT_DONE;
}
