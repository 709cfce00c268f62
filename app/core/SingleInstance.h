// One running program per user. A lock file in the user's private work folder decides which
// instance runs: no other user can touch it, whatever they do in the shared temporary folder.
// The first instance holds the lock and listens on a local socket in the user's runtime folder
// ($XDG_RUNTIME_DIR; when it is unset or not private, a folder of the user under the temporary
// folder with the work folder's checks; when another user or a link holds that name, the work
// folder itself), and writes the socket's path into the lock file; a second one finds the lock
// taken, reads where the first listens, asks it to show itself and ends. So a second start
// reaches the first even when the runtime folder of its own start would be another.
//
// UI thread (the socket's signals arrive there).
#ifndef KNBT_APP_CORE_SINGLEINSTANCE_H
#define KNBT_APP_CORE_SINGLEINSTANCE_H

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;

namespace morv::downloader {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `name` is the product's single-instance name (characters other than letters, digits,
    // "-", "_" and "." are replaced); `workFolder` the user's private work folder (made private
    // beforehand, see Startup.h), which holds the lock. Empty: no lock, no rule.
    explicit SingleInstance(const QString& name, const QString& workFolder, QObject* parent = nullptr);
    ~SingleInstance() override;

    enum class Role {
        First,  // this is the only instance; it listens for later ones
        Second, // another instance runs and has been asked to show itself
        Alone,  // the lock could not be made: go on as the only instance, without the rule
    };
    // Takes the lock and listens, or asks the holder to show itself (waiting at most `timeout`
    // for it). A holder that could not listen (no socket path fits, see RuntimeFolder) is not
    // asked, and the reason is logged: the rule still holds.
    Role Claim(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    // For the self-update copy: waits until the lock is free and takes it, without asking
    // anyone to show itself and without listening (the instance that started the copy holds
    // the lock until it has exited). False when it stayed taken for `timeout`; true also when
    // no lock can be made at all (no single-instance rule then, as in Claim).
    bool ClaimWhenFree(std::chrono::milliseconds timeout);
    // Gives the lock up (the copy, before it starts the updated program).
    void Release();

    // The user's runtime folder, where the socket goes: $XDG_RUNTIME_DIR when it is private, else
    // $TMPDIR/knbt-runtime-<uid> (else under /tmp) made private as the work folder is, never
    // through a link at that name; when that name cannot be a private folder of this user,
    // `ownFallback` (a private folder of the user, the work folder), with the reason logged.
    // Empty when there is none. A local socket's path holds at most 107 bytes: a socket in a
    // work folder of a long path cannot listen, which leaves later starts unable to ask.
    static QString RuntimeFolder(const QString& ownFallback = QString());

signals:
    // A later instance asked this one to show itself.
    void showRequested();

private:
    QString workFolder_;
    QString lockPath_;
    QString socketName_; // in the runtime folder
    QString socketPath_; // where this instance listens
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};

} // namespace morv::downloader

#endif
