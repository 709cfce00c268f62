// The one check of the program's private folders (the work folder, the fallback runtime folder
// of the single-instance socket, the settings folder), and the user's home folder that they
// start from. Any thread.
//
// A folder passes when it is the user's and no other user can change it or the way to it: every
// folder on the path, and every link on it (the user's own links are followed, as
// `~/.cache/<ProductName>` moved to another disk and linked back, or a settings folder linked
// by a dotfile manager), belongs to the user or to root (inside a user namespace also to the
// owner that the namespace cannot name, the overflow uid: the host's root shows so there), and
// no folder on the way is writable by other users, unless it is sticky (like /tmp) and the
// name in it is the user's or root's. A group that holds only the user (a user private group,
// whose umask is often 002) does not count as other users.
#ifndef KNBT_PLATFORM_PRIVATEFOLDER_H
#define KNBT_PLATFORM_PRIVATEFOLDER_H

#include <string>

namespace morv::platform {

// What the folder is to the program, which decides what the check may change.
enum class FolderKind {
    // The program's own folder: made when missing (with its missing parents, 0700), its mode
    // closed to 0700 (the folder that a link leads to, not the link).
    Own,
    // The program's own folder at a name in a shared folder that anyone may have taken first
    // (the fallback runtime folder under /tmp): as Own, but never a link at that name.
    OwnInSharedFolder,
    // A folder that the user chose for a file (the folder of $KNBT_SETTINGS_FILE, e.g. $HOME):
    // made when missing, otherwise never changed; refused when other users can write to it.
    Given,
};

// Makes sure that `path` (absolute) is a folder of the user as above. False with the reason in
// `error` when it is not and cannot be made so.
bool PreparePrivateFolder(const std::string& path, std::string* error, FolderKind kind = FolderKind::Own);

// $HOME when it is an absolute path (a relative one is ignored, as the XDG base directory rules
// ignore relative paths), else the user's home folder in the password database; empty when
// there is none.
std::string HomeFolder();

} // namespace morv::platform

#endif
