// The one check of the program's private folders (the work folder, the fallback runtime folder
// of the single-instance lock, the settings folder): a folder of this user, not a link, closed
// to everyone else. Any thread.
#ifndef KNBT_PLATFORM_PRIVATEFOLDER_H
#define KNBT_PLATFORM_PRIVATEFOLDER_H

#include <string>

namespace morv::platform {

// Creates `path` and its missing parents (mode 0700) and makes sure that it is a folder owned by
// this user, not a symbolic link, with mode 0700 (an open one is closed). False with the reason
// in `error` when it is none of these and cannot be made so.
bool PreparePrivateFolder(const std::string& path, std::string* error);

} // namespace morv::platform

#endif
