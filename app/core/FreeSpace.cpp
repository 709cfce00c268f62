/*
 * Measures free space with statvfs, climbing from the given path to its nearest existing folder.
 */
#include "app/core/FreeSpace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/statvfs.h>

namespace morv::downloader {

std::uint64_t GetFreeDiskSpace(const QString& path)
{
    if (path.isEmpty()) return 0;
    QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (;;) {
        struct statvfs fs {};
        if (::statvfs(QFile::encodeName(folder).constData(), &fs) == 0)
            return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        const QString parent = QFileInfo(folder).path();
        // At the root, path() returns the folder itself, so the climb ends with 0.
        if (parent == folder) return 0;
        folder = parent;
    }
}

} // namespace morv::downloader
