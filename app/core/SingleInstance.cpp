#include "app/core/SingleInstance.h"

#include "platform/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <glog/logging.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace morv::downloader {

namespace {

constexpr char kShowRequest[] = "show\n";

// A folder of this user, not a link, closed to others.
bool PrivateFolder(const QByteArray& path)
{
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

QString SafeName(const QString& name)
{
    QString safe;
    for (const QChar c : name)
        safe += (c.isLetterOrNumber() && c.unicode() < 0x80) || c == u'-' || c == u'_' || c == u'.' ? c : QChar(u'_');
    if (safe.isEmpty() || safe.startsWith(u'.')) safe.prepend(QLatin1String("knbt"));
    return safe;
}

} // namespace

QString SingleInstance::RuntimeFolder(const QString& ownFallback)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/') && PrivateFolder(runtime)) return QFile::decodeName(runtime);

    QByteArray tmp = qgetenv("TMPDIR");
    if (tmp.isEmpty() || !tmp.startsWith('/')) tmp = "/tmp";
    const QByteArray fallback = tmp + "/knbt-runtime-" + QByteArray::number(::geteuid());
    // Anyone may have made the name first: it is used only as a private folder of this user.
    std::string why;
    if (platform::PreparePrivateFolder(fallback.toStdString(), &why, platform::FolderKind::OwnInSharedFolder))
        return QFile::decodeName(fallback);
    if (ownFallback.isEmpty()) {
        LOG(ERROR) << "The single-instance folder " << why << "; the program runs without the one-instance rule.";
        return {};
    }
    LOG(ERROR) << "The single-instance folder " << why << "; the lock goes to " << ownFallback.toStdString()
               << " instead.";
    return ownFallback;
}

SingleInstance::SingleInstance(const QString& name, const QString& runtimeFolder, QObject* parent) : QObject(parent)
{
    const QString folder = runtimeFolder.isEmpty() ? RuntimeFolder() : runtimeFolder;
    if (folder.isEmpty()) return;
    const QString base = folder + u'/' + SafeName(name);
    lockPath_ = base + QLatin1String(".lock");
    socketPath_ = base + QLatin1String(".socket");
}

SingleInstance::~SingleInstance()
{
    if (server_ != nullptr) server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::ClaimWhenFree(std::chrono::milliseconds timeout)
{
    if (lockPath_.isEmpty()) return true;
    if (lockFd_ < 0)
        lockFd_ = ::open(QFile::encodeName(lockPath_).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        LOG(ERROR) << "cannot open the single-instance lock " << lockPath_.toStdString();
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SingleInstance::Release()
{
    if (server_ != nullptr) server_->close();
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
}

SingleInstance::Role SingleInstance::Claim(std::chrono::milliseconds timeout)
{
    if (lockPath_.isEmpty()) return Role::Alone;
    lockFd_ = ::open(QFile::encodeName(lockPath_).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        LOG(ERROR) << "cannot open the single-instance lock " << lockPath_.toStdString();
        return Role::Alone;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        if (errno != EWOULDBLOCK) return Role::Alone;
        QLocalSocket socket;
        socket.connectToServer(socketPath_);
        const int ms = static_cast<int>(timeout.count());
        if (socket.waitForConnected(ms)) {
            socket.write(kShowRequest);
            socket.waitForBytesWritten(ms);
            socket.disconnectFromServer();
        }
        return Role::Second;
    }

    // The lock is ours, so a socket file left there belongs to an instance that has ended.
    QLocalServer::removeServer(socketPath_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        LOG(ERROR) << "cannot listen on " << socketPath_.toStdString() << ": " << server_->errorString().toStdString();
        return Role::First;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                // Anything but the request is ignored; only this user can reach the socket.
                if (client->readAll().startsWith(kShowRequest)) emit showRequested();
                client->disconnectFromServer();
            });
        }
    });
    return Role::First;
}

} // namespace morv::downloader
