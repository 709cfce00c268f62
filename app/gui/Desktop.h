// What the windows ask of the user's desktop: opening web pages in the browser and files with
// their handlers. Tests hand the windows a stand-in.
#ifndef KNBT_APP_GUI_DESKTOP_H
#define KNBT_APP_GUI_DESKTOP_H

#include <QString>
#include <QUrl>

#include <functional>

namespace morv::downloader {

class Desktop {
public:
    // started: the handler runs; otherwise `message` says why not.
    using OpenDone = std::function<void(bool started, const QString& message)>;

    virtual ~Desktop() = default;

    // Shows `url` in the user's web browser; the outcome is not looked at.
    virtual void OpenUrl(const QUrl& url) = 0;
    // Opens `path` with the desktop's handler for it, with `workingFolder` as the handler's
    // working folder. `done` runs later on the calling thread, once it is known whether the
    // handler started.
    virtual void OpenFile(const QString& path, const QString& workingFolder, OpenDone done) = 0;
};

// The real desktop: web pages and files through the desktop's opener program (xdg-open), which
// gets standard input, output and error and no other descriptor of the program. For a file, its
// exit status tells whether a handler was found; an opener that still runs after a few seconds
// has started its handler in the foreground.
class SystemDesktop : public Desktop {
public:
    explicit SystemDesktop(QString opener = QStringLiteral("xdg-open"), int foregroundMs = 3000);

    void OpenUrl(const QUrl& url) override;
    void OpenFile(const QString& path, const QString& workingFolder, OpenDone done) override;

private:
    QString m_opener;
    int m_foregroundMs;
};

} // namespace morv::downloader

#endif
