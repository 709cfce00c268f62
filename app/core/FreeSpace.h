// Free space for the save folder.
#ifndef KNBT_APP_CORE_FREESPACE_H
#define KNBT_APP_CORE_FREESPACE_H

#include <QString>

#include <cstdint>

namespace morv::downloader {

// Bytes that an unprivileged user may still write on the file system of `path`, measured at
// the nearest folder of the path that exists (the save folder may not exist yet). 0 when
// nothing can be measured. Any thread.
std::uint64_t GetFreeDiskSpace(const QString& path);

} // namespace morv::downloader

#endif
