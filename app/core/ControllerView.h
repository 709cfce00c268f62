// What the download controller shows and asks: the main window implements it, tests implement
// it with a recorder. Every call comes on the UI thread. The questions are modal: they return
// when the user has answered.
#ifndef KNBT_APP_CORE_CONTROLLERVIEW_H
#define KNBT_APP_CORE_CONTROLLERVIEW_H

#include "app/core/AppState.h"
#include "engine/knbt.h"

#include <QString>

namespace morv::downloader {

class ControllerView {
public:
    virtual ~ControllerView() = default;

    // The status line (the text as it stands; "" empties it).
    virtual void SetStatusText(const QString& text) = 0;
    // The Start and Browse buttons.
    virtual void SetStartEnabled(bool enabled) = 0;
    virtual void SetBrowseEnabled(bool enabled) = 0;
    // The progress bar: position 0 to 100 and its centred text ("42%").
    virtual void SetProgress(int position, const QString& text) = 0;
    // The save folder shown beside Browse.
    virtual void SetSavePath(const QString& path) = 0;

    // A message box with an OK button.
    virtual void ShowMessage(const QString& text, const QString& caption) = 0;
    // The save-folder confirmation before a download starts; false when the user cancels.
    virtual bool ConfirmSavePath(const QString& saveFolder) = 0;
    // The folder browser; the chosen folder, or an empty text when the user cancels.
    virtual QString ChooseFolder() = 0;
    // Quitting while a file downloads: true when the user confirms.
    virtual bool ConfirmQuitUnfinished() = 0;
    // The result dialog after the last file (the installer is started from there).
    virtual void ShowResult(const DownloadFileList& files, KNBT_DOWNLOADER handle) = 0;

    // The window is hidden and the tray icon removed: the first steps of quitting.
    virtual void HideForQuit() = 0;
    // Ends the program with this exit code (the controller has released what it holds).
    virtual void EndProgram(int exitCode) = 0;
};

} // namespace morv::downloader

#endif
