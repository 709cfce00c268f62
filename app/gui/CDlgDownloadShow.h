// The result dialog after the last package file: each file's result and save path, and an
// Install button that opens the first saved file ending in ".exe" with the desktop's handler.
#ifndef KNBT_APP_GUI_CDLGDOWNLOADSHOW_H
#define KNBT_APP_GUI_CDLGDOWNLOADSHOW_H

#include <QDialog>
#include <QString>

#include <functional>

#include "app/core/AppState.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace morv::downloader {

class Desktop;

// The extension of `path` as the installer rule sees it: from the last '.' of the final
// component, dot included; one longer than 4 characters counts as none (empty).
QString PathExtension(const QString& path);
// The folder part of `path`, up to and including its last separator.
QString PathFolder(const QString& path);

class CDlgDownloadShow : public QDialog {
    Q_OBJECT
public:
    // `reportStarted` sends the report that the installer started; it runs only when the
    // handler really started.
    CDlgDownloadShow(const DownloadFileList* files, Desktop& desktop, std::function<void()> reportStarted,
                     QWidget* parent = nullptr);

    QPlainTextEdit* ResultBox() const { return m_box; }      // 1021
    QLabel* StatusLine() const { return m_status; }          // 1031
    QPushButton* InstallButton() const { return m_install; } // 1024
    // The result text as built, lines ending in CR LF.
    const QString& ResultText() const { return m_text; }

    void OnInstall();

protected:
    // Tells the user that the installer could not be opened; a modal message box.
    virtual void ShowLaunchFailure(const QString& path, const QString& reason);

private:
    void OnInitDialog();

    const DownloadFileList* m_files;
    Desktop& m_desktop;
    std::function<void()> m_reportStarted;
    QPlainTextEdit* m_box;
    QLabel* m_status;
    QPushButton* m_install;
    QString m_text;
};

} // namespace morv::downloader

#endif
