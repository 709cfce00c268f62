/*
 * Derives a package file's names and paths from its archive address and unpacks the one expected
 * torrent from that archive. FormPackageFilePaths checks the last address element and the path
 * lengths before any file is touched. UnzipToFolder then walks every entry, checks each name, and
 * hands only the matching one to WriteEntry, which writes it under a temporary name and renames it
 * into place. All files are opened relative to one descriptor of the work folder, and small guard
 * objects release the descriptors, the zip handle and a refused torrent on every return.
 */
#include "app/core/TorrentArchive.h"

#include "common/AtomicFile.h"
#include "platform/TextCodec.h"

#include <QFile>

#include <unzip.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace morv::downloader {

namespace {

constexpr std::size_t kNameMax = NAME_MAX; // bytes of one path element
// PATH_MAX counts the terminating zero, so one byte less is left for the path itself.
constexpr std::size_t kPathMax = PATH_MAX - 1;
// Bytes asked of the entry per read; also the size of WriteEntry's stack buffer.
constexpr int kBlock = 4096;

// Refuses ".zip" alone (size 4), names starting with '.', names ending otherwise (the test is
// case-sensitive, so Game1.ZIP fails), control characters, DEL, backslash, '?' and '#'.
bool PlainZipName(const QString& name)
{
    if (name.size() <= 4 || !name.endsWith(QLatin1String(".zip")) || name.startsWith(u'.')) return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'\\' || c == u'?' || c == u'#') return false;
    }
    return true;
}

// Lengths are counted in the file system's 8-bit encoding, and 5 is the length of ".part": with
// NAME_MAX 255 a 250-byte name fits and a 251-byte one does not.
bool Fits(const QString& path, const QString& name)
{
    // The temporary name of the unpacked torrent is the longest element.
    return static_cast<std::size_t>(QFile::encodeName(path).size()) + 5 <= kPathMax &&
           static_cast<std::size_t>(QFile::encodeName(name).size()) + 5 <= kNameMax;
}

// Adds a '/' only when the folder lacks one, so "/w/" and "/w" both give "/w/Game1.zip".
QString Joined(const QString& folder, const QString& name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// A name that stays inside the folder: relative, without "." or ".." elements or a drive.
bool SafeEntryName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(u'/') || name.startsWith(u'\\')) return false;
    if (name.size() >= 2 && name[1] == u':') return false;
    qsizetype start = 0;
    // i runs one past the end so the last element is checked too; both slashes split, and the
    // empty element of "a//b" passes.
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == u'/' || name[i] == u'\\') {
            const QStringView element = QStringView(name).mid(start, i - start);
            if (element == u"." || element == u"..") return false;
            start = i + 1;
        }
    }
    return true;
}

// Lets unique_ptr close the zip on every return of UnzipToFolder.
struct ZipCloser {
    void operator()(void* zip) const { unzClose(zip); }
};

// Closes the descriptor when it leaves scope; -1 means none was opened.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

QString Errno(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Writes the current entry into `dir` as `name`, through a temporary name and a rename, so that
// a half-written torrent never stands under the final name.
bool WriteEntry(unzFile zip, int dir, const QByteArray& name, QString* error)
{
    // A leftover .part from an earlier try is removed first so that O_EXCL can succeed; with
    // O_EXCL and O_NOFOLLOW a link planted under that name is never followed.
    const QByteArray part = name + ".part";
    ::unlinkat(dir, part.constData(), 0);
    Fd out;
    out.fd = ::openat(dir, part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.fd < 0) {
        *error = Errno("cannot create the torrent");
        return false;
    }
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        *error = QStringLiteral("cannot open the archive entry");
        ::unlinkat(dir, part.constData(), 0);
        return false;
    }
    std::uint64_t total = 0;
    char buffer[kBlock];
    bool ok = true;
    for (;;) {
        const int n = unzReadCurrentFile(zip, buffer, sizeof buffer);
        if (n < 0) {
            *error = QStringLiteral("the archive entry cannot be read (%1)").arg(n);
            ok = false;
            break;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // The count is of bytes actually inflated, not the size the entry header declares, so an
        // entry that understates its size is still stopped at the cap.
        if (total > kArchiveMaxTorrentBytes) {
            *error = QStringLiteral("the torrent in the archive is larger than %1 bytes").arg(kArchiveMaxTorrentBytes);
            ok = false;
            break;
        }
        if (!knbt::WriteAllTo(out.fd, buffer, static_cast<std::size_t>(n))) {
            *error = Errno("cannot write the torrent");
            ok = false;
            break;
        }
    }
    // Closing after the whole entry was read also checks its CRC.
    if (unzCloseCurrentFile(zip) != UNZ_OK && ok) {
        *error = QStringLiteral("the archive entry is damaged");
        ok = false;
    }
    // renameat replaces a file already under the final name in one step, and runs only when every
    // earlier step succeeded.
    if (ok && ::renameat(dir, part.constData(), dir, name.constData()) != 0) {
        *error = Errno("cannot place the torrent");
        ok = false;
    }
    // On any failure the temporary file goes, so neither name is left holding a partial torrent.
    if (!ok) ::unlinkat(dir, part.constData(), 0);
    return ok;
}

void SetEntryTime(int dir, const QByteArray& name, const unz_file_info64& info)
{
    std::tm t{};
    t.tm_sec = static_cast<int>(info.tmu_date.tm_sec);
    t.tm_min = static_cast<int>(info.tmu_date.tm_min);
    t.tm_hour = static_cast<int>(info.tmu_date.tm_hour);
    t.tm_mday = static_cast<int>(info.tmu_date.tm_mday);
    t.tm_mon = static_cast<int>(info.tmu_date.tm_mon);
    // tm_year counts from 1900, so a full year such as 2020 becomes 120.
    t.tm_year = static_cast<int>(info.tmu_date.tm_year) - 1900;
    t.tm_isdst = -1; // the entry's time is local time
    const std::time_t when = std::mktime(&t);
    // An unrepresentable date leaves the times the write gave the file.
    if (when == static_cast<std::time_t>(-1)) return;
    // Access and modification time both get the entry's time.
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(dir, name.constData(), times, AT_SYMLINK_NOFOLLOW); // a failure is ignored
}

} // namespace

bool FormPackageFilePaths(const QString& torrentUrl, const QString& workFolder, const QString& saveFolder,
                          PackageFilePaths* paths, QString* error)
{
    // lastIndexOf picks the final element, so the archive name never holds a '/'.
    const qsizetype slash = torrentUrl.lastIndexOf(u'/');
    if (slash < 0) {
        *error = QStringLiteral("File error, no '/'.");
        return false;
    }
    PackageFilePaths p;
    p.archiveName = torrentUrl.mid(slash + 1);
    if (!PlainZipName(p.archiveName)) {
        *error = QStringLiteral("File error, the archive name is not a plain zip name: %1").arg(p.archiveName);
        return false;
    }
    // chopped(4) removes ".zip": Game1.zip gives the stem Game1 used by every other name.
    const QString stem = p.archiveName.chopped(4);
    p.zipPath = Joined(workFolder, p.archiveName);
    p.torrentName = stem + QLatin1String(".torrent");
    p.torrentPath = Joined(workFolder, p.torrentName);
    p.resumeFile = Joined(workFolder, stem + QLatin1String(".mvbt"));
    p.savedPath = Joined(saveFolder, stem);
    // Each path is checked with its last element; for the resume file and the save folder that is
    // the stem, whose 5 spare bytes also cover ".mvbt".
    if (!Fits(p.zipPath, p.archiveName) || !Fits(p.torrentPath, p.torrentName) || !Fits(p.resumeFile, stem) ||
        !Fits(p.savedPath, stem)) {
        *error = QStringLiteral("File error, the path is too long: %1").arg(p.torrentPath);
        return false;
    }
    *paths = p;
    return true;
}

bool UnzipToFolder(const QString& zipPath, const QString& folder, const QString& torrentName, QString* error)
{
    std::unique_ptr<void, ZipCloser> zip(unzOpen64(QFile::encodeName(zipPath).constData()));
    if (!zip) {
        *error = QStringLiteral("the archive cannot be opened");
        return false;
    }
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) {
        *error = QStringLiteral("the archive cannot be read");
        return false;
    }
    // The count comes from the central directory and is checked before any entry is read.
    if (global.number_entry > kArchiveMaxEntries) {
        *error = QStringLiteral("the archive holds %1 entries, more than %2")
                     .arg(global.number_entry)
                     .arg(kArchiveMaxEntries);
        return false;
    }
    ::mkdir(QFile::encodeName(folder).constData(), 0700); // one level; an existing one is fine
    Fd dir;
    // Every later file operation is relative to this descriptor; O_NOFOLLOW refuses a work folder
    // that is itself a symbolic link.
    dir.fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0) {
        *error = Errno("cannot open the work folder");
        return false;
    }

    // A torrent written before a later entry is refused goes again: the archive is refused whole.
    struct RemoveUnlessKept {
        int dir;
        QByteArray name;
        bool armed = false;
        ~RemoveUnlessKept()
        {
            if (armed) ::unlinkat(dir, name.constData(), 0);
        }
    } written{dir.fd, QFile::encodeName(torrentName)};
    for (std::uint64_t k = 0; k < global.number_entry; ++k) {
        // The first entry is current after opening; each later one is reached by stepping.
        if (k > 0 && unzGoToNextFile(zip.get()) != UNZ_OK) {
            *error = QStringLiteral("the archive cannot be read");
            return false;
        }
        unz_file_info64 info{};
        char name[kArchiveNameBuffer] = {};
        if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
            *error = QStringLiteral("the archive cannot be read");
            return false;
        }
        // A name that does not fit the buffer, or holds a zero, would be read cut: refused.
        if (info.size_filename >= sizeof name || std::strlen(name) != info.size_filename) {
            *error = QStringLiteral("an entry name of %1 bytes is refused").arg(info.size_filename);
            return false;
        }
        // Bit 11 of the general-purpose flags marks a UTF-8 name; without it the name is decoded
        // in the local code page.
        const unsigned int codePage = (info.flag & 0x800) != 0 ? platform::kCodePageUtf8 : platform::kCodePageAnsi;
        const QString entry = QString::fromStdU16String(platform::StringToWString(name, codePage));
        if (!SafeEntryName(entry)) {
            *error = QStringLiteral("the entry name %1 is refused").arg(entry);
            return false;
        }
        // Skipped entries still had their names checked above; a second entry with the torrent's
        // name is skipped once one is written, and a name in a subfolder never equals torrentName.
        if (entry != torrentName || written.armed) continue; // only the expected torrent is unpacked
        // The declared size refuses early; WriteEntry also counts the real bytes.
        if (info.uncompressed_size > kArchiveMaxTorrentBytes) {
            *error = QStringLiteral("the torrent in the archive is larger than %1 bytes").arg(kArchiveMaxTorrentBytes);
            return false;
        }
        if (!WriteEntry(zip.get(), dir.fd, written.name, error)) return false;
        // Applied after the rename, to the final name.
        SetEntryTime(dir.fd, written.name, info);
        written.armed = true;
    }
    if (!written.armed) {
        *error = QStringLiteral("the archive holds no %1").arg(torrentName);
        return false;
    }
    written.armed = false;
    return true;
}

} // namespace morv::downloader
