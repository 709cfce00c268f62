// The torrent archive of one package file: a zip named after the file (Game1.zip) that holds
// the file's torrent under the same name (Game1.torrent). The archive, the torrent and the
// resume file (Game1.mvbt) live in the private work folder; the data lands in the save folder.
//
// What is taken from the server is checked before it touches a path: the archive name must be
// a plain "*.zip" name, entry names are checked whole (a name longer than the name buffer is
// refused, never cut), absolute names and ".." elements are refused, the number of entries and
// the size of the torrent are capped, only the expected torrent is written, and files are
// created without following links. No state; any thread.
#ifndef KNBT_APP_CORE_TORRENTARCHIVE_H
#define KNBT_APP_CORE_TORRENTARCHIVE_H

#include <QString>

#include <cstdint>

namespace morv::downloader {

constexpr int kArchiveNameBuffer = 260; // bytes for an entry name and its zero
constexpr std::uint64_t kArchiveMaxEntries = 64;
constexpr std::uint64_t kArchiveMaxTorrentBytes = 16ull << 20;
// The most bytes that an archive's download may have: the torrent and the zip's own bytes (the
// headers and names of at most kArchiveMaxEntries entries, the central directory, a comment of
// up to 64 KiB and the framing of a torrent that does not compress) with room to spare.
constexpr std::uint64_t kArchiveMaxBytes = kArchiveMaxTorrentBytes + (1ull << 20);

// The names and paths of one package file.
struct PackageFilePaths {
    QString archiveName; // Game1.zip
    QString zipPath;     // <work>/Game1.zip
    QString torrentName; // Game1.torrent
    QString torrentPath; // <work>/Game1.torrent
    QString resumeFile;  // <work>/Game1.mvbt
    QString savedPath;   // <save>/Game1
};

// Forms the paths from the archive's address; false (with the log text in `error`) when the
// address has no "/", its last element is not a plain *.zip name, or a path would not fit the
// file system's limits.
bool FormPackageFilePaths(const QString& torrentUrl, const QString& workFolder, const QString& saveFolder,
                          PackageFilePaths* paths, QString* error);

// Writes the entry named `torrentName` at the archive's top level into `folder` (replacing a
// file of that name). True when it was written; false, with the reason in `error`, when the
// archive cannot be read, any entry name is unsafe, there are too many entries, the torrent is
// larger than the cap or is not in the archive; a refused archive leaves no torrent.
bool UnzipToFolder(const QString& zipPath, const QString& folder, const QString& torrentName, QString* error);

} // namespace morv::downloader

#endif
