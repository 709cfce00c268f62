// Program start: the product defaults, the start case from the command line, and the private
// per-user folders.
//
// The command line between instances is one text (the self-update passes it as the program's
// one argument): "bin_start;<address>" starts the self-update copy, "updateFailed;start" a start
// after a failed update; anything else is a normal start. Only the first ";" is looked at, and
// only the characters directly before it.
//
// The work folder (torrent archives, torrents, resume files, the configuration's local copy and
// the diagnostic log) is $XDG_CACHE_HOME/<ProductName> (~/.cache when unset): private to the
// user (0700, owned by the user, reached only through the user's own links and folders that no
// other user can change, see platform/PrivateFolder.h), so that no other user can plant files in
// it, and kept across reboots, so that resume files survive.
#ifndef KNBT_APP_CORE_STARTUP_H
#define KNBT_APP_CORE_STARTUP_H

#include "app/core/AppContext.h"

#include <QString>
#include <QStringList>

namespace morv::downloader {

constexpr int kUpdateUrlLimit = 260; // characters of the new build's address

// The command-line text of the arguments after the program (joined with blanks).
QString CommandLineOf(const QStringList& arguments);
StartCase ParseCommandLine(const QString& commandLine);

// Creates the folder when it is missing (one level); logs "Create Directory Failed!" when it
// cannot. True when the folder exists afterwards.
bool EnsureDirectory(const QString& path);

// Creates `path` (with its parents) when missing and makes sure it is a folder of this user
// that no other user can change or reach, with no access for others (0700; a link of the user
// is followed and the folder it names is closed). False with the reason in `error` otherwise.
bool PreparePrivateFolder(const QString& path, QString* error);

// $XDG_CACHE_HOME/<productName> (an absolute path; a relative one is ignored), else
// ~/.cache/<productName> (platform::HomeFolder()); empty when there is no home folder. A product
// name that is empty or not a plain folder name gives the built-in default "RODovevedoro".
QString WorkFolderFor(const std::string& productName);

// The message of a start whose work folder was refused: the folder and the reason.
QString WorkFolderRefusedText(const QString& folder, const QString& reason);

// Fills the context at start: defaults from the embedded INI, the start case from the command
// line, the setting key and the private work folder (also the log folder). False, with the
// reason, when the work folder cannot be made private.
bool InitializeContext(AppContext& context, const QStringList& arguments, QString* error);

} // namespace morv::downloader

#endif
