#include "app/core/SingleInstance.h"

#include "platform/PrivateFolder.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <glog/logging.h>

#include <cerrno>
#include <cstring>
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

// The lock file holds the path of the holder's socket and a line end; a holder that does not
// listen leaves it empty.
void WriteSocketPath(int lockFd, const QString& socketPath)
{
    const QByteArray line = socketPath.isEmpty() ? QByteArray() : QFile::encodeName(socketPath) + '\n';
    // Written over the old text, then cut: a reader sees a whole line at every moment.
    if (::pwrite(lockFd, line.constData(), static_cast<std::size_t>(line.size()), 0) != line.size() ||
        ::ftruncate(lockFd, line.size()) != 0)
        LOG(ERROR) << "cannot note the single-instance socket in its lock: " << std::strerror(errno);
}

QString ReadSocketPath(int lockFd)
{
    char text[4096];
    const ssize_t n = ::pread(lockFd, text, sizeof(text), 0);
    const QByteArray bytes(text, n > 0 ? static_cast<int>(n) : 0);
    const qsizetype end = bytes.indexOf('\n');
    return end > 0 ? QFile::decodeName(bytes.left(end)) : QString();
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
        LOG(ERROR) << "The single-instance folder " << why << "; later starts cannot ask this one to show itself.";
        return {};
    }
    LOG(ERROR) << "The single-instance folder " << why << "; the socket goes to " << ownFallback.toStdString()
               << " instead.";
    return ownFallback;
}

SingleInstance::SingleInstance(const QString& name, const QString& workFolder, QObject* parent)
    : QObject(parent), workFolder_(workFolder)
{
    if (workFolder.isEmpty()) return;
    const QString base = SafeName(name);
    lockPath_ = workFolder + u'/' + base + QLatin1String(".lock");
    // Named after the lock too: instances of other work folders may share the runtime folder,
    // and each removes a socket of its name that it finds.
    const QByteArray lockHash = QCryptographicHash::hash(QFile::encodeName(lockPath_), QCryptographicHash::Sha256);
    socketName_ = base + u'-' + QString::fromLatin1(lockHash.toHex().left(16)) + QLatin1String(".socket");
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
        LOG(ERROR) << "cannot open the single-instance lock " << lockPath_.toStdString() << ": " << std::strerror(errno);
        return Role::Alone;
    }
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const QString firstSocket = ReadSocketPath(lockFd_);
        ::close(lockFd_);
        lockFd_ = -1;
        if (error != EWOULDBLOCK) return Role::Alone;
        if (firstSocket.isEmpty()) {
            LOG(WARNING) << "the running instance does not listen; it is not asked to show itself";
            return Role::Second;
        }
        QLocalSocket socket;
        socket.connectToServer(firstSocket);
        const int ms = static_cast<int>(timeout.count());
        if (socket.waitForConnected(ms)) {
            socket.write(kShowRequest);
            socket.waitForBytesWritten(ms);
            socket.disconnectFromServer();
        }
        return Role::Second;
    }

    // The lock is ours, so a socket of our name left there belongs to an instance that has ended.
    const QString runtime = RuntimeFolder(workFolder_);
    socketPath_ = runtime + u'/' + socketName_;
    QLocalServer::removeServer(socketPath_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        LOG(ERROR) << "cannot listen on " << socketPath_.toStdString() << ": " << server_->errorString().toStdString()
                   << "; later starts cannot ask this one to show itself";
        WriteSocketPath(lockFd_, QString());
        return Role::First;
    }
    WriteSocketPath(lockFd_, socketPath_);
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
