#include "app/gui/Desktop.h"

#include <QDesktopServices>
#include <QProcess>
#include <QTimer>

#include <memory>

namespace morv::downloader {

SystemDesktop::SystemDesktop(QString opener, int foregroundMs)
    : m_opener(std::move(opener)), m_foregroundMs(foregroundMs)
{
}

void SystemDesktop::OpenUrl(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

void SystemDesktop::OpenFile(const QString& path, const QString& workingFolder, OpenDone done)
{
    // The process object has no parent and is never deleted while the opener runs: deleting it
    // would kill the opener, and with it a handler that it runs in the foreground.
    auto* process = new QProcess;
    process->setProgram(m_opener);
    process->setArguments({path});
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
        if (error != QProcess::FailedToStart) return;
        reply(false, process->errorString());
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, process, [process, reply](int code, QProcess::ExitStatus status) {
        const QString output = QString::fromLocal8Bit(process->readAll()).trimmed();
        if (status == QProcess::NormalExit && code == 0)
            reply(true, QString());
        else
            reply(false, output.isEmpty() ? QStringLiteral("exit code %1").arg(code) : output);
        process->deleteLater();
    });
    process->start();
    timer->start(m_foregroundMs);
}

} // namespace morv::downloader
