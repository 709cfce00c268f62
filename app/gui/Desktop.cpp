#include "app/gui/Desktop.h"

#include <QProcess>
#include <QTimer>

#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace morv::downloader {

namespace {

// An opener and what it starts (a browser, an installer) get standard input, output and error
// only: the engine's sockets and the program's other descriptors must not outlive the program
// in them. Runs in the child before its exec. The descriptors are marked close-on-exec rather
// than closed: QProcess reports a failed exec through a close-on-exec pipe that must stay open
// until then.
void CloseDescriptorsOnExec()
{
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 lack the flag: every descriptor that can be open, one by one.
    rlimit limit{};
    const rlim_t end =
        getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < end; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The opener with one argument. The process object has no parent and is never deleted while
// the opener runs: deleting it would kill the opener, and with it a handler that it runs in the
// foreground. It deletes itself once the opener has ended or could not start.
QProcess* NewOpener(const QString& opener, const QString& argument)
{
    auto* process = new QProcess;
    process->setProgram(opener);
    process->setArguments({argument});
    process->setChildProcessModifier(CloseDescriptorsOnExec);
    QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    return process;
}

} // namespace

SystemDesktop::SystemDesktop(QString opener, int foregroundMs)
    : m_opener(std::move(opener)), m_foregroundMs(foregroundMs)
{
}

void SystemDesktop::OpenUrl(const QUrl& url)
{
    // Through the opener rather than Qt's desktop services, which start the browser with every
    // descriptor of the program. The browser may outlive the program: it writes to the
    // program's own output, not to a pipe that would break when the program ends.
    QProcess* process = NewOpener(m_opener, url.toString(QUrl::FullyEncoded));
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    process->start();
}

void SystemDesktop::OpenFile(const QString& path, const QString& workingFolder, OpenDone done)
{
    QProcess* process = NewOpener(m_opener, path);
    process->setWorkingDirectory(workingFolder);
    process->setProcessChannelMode(QProcess::MergedChannels);

    // The first of the three outcomes answers; the others find `done` taken.
    auto answer = std::make_shared<OpenDone>(std::move(done));
    auto reply = [answer](bool started, const QString& message) {
        if (!*answer) return;
        OpenDone d = std::move(*answer);
        *answer = nullptr;
        d(started, message);
    };

    auto* timer = new QTimer(process);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, process, [reply] { reply(true, QString()); });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, reply](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) reply(false, process->errorString());
    });
    QObject::connect(process, &QProcess::finished, process, [process, reply](int code, QProcess::ExitStatus status) {
        const QString output = QString::fromLocal8Bit(process->readAll()).trimmed();
        if (status == QProcess::NormalExit && code == 0)
            reply(true, QString());
        else
            reply(false, output.isEmpty() ? QStringLiteral("exit code %1").arg(code) : output);
    });
    process->start();
    timer->start(m_foregroundMs);
}

} // namespace morv::downloader
