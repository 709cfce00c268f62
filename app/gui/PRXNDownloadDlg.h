// The program's main window: a frameless window of 669 by 450 pixels that paints skin bitmap
// 150, is cut to the outline of mask 208 and lives mostly in the tray. It shows what the
// download controller tells it (ControllerView) and passes the user's commands on as signals.
#ifndef KNBT_APP_GUI_PRXNDOWNLOADDLG_H
#define KNBT_APP_GUI_PRXNDOWNLOADDLG_H

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QRegion>
#include <QUrl>

#include <functional>

#include "app/core/ControllerView.h"
#include "skin/CDialogSK.h"

class QAction;
class QLabel;
class QMenu;

namespace knbt {
class CProgressCtrlST;
class CSkinEdit;
class CxSkinButton;
} // namespace knbt

namespace morv::downloader {

class Desktop;
class SettingsHost;
class TrayIcon;

// What the window works with besides the controller.
struct WindowServices {
    TrayIcon* tray = nullptr;
    Desktop* desktop = nullptr;
    SettingsHost* settings = nullptr;
    // The information rows, the row in progress brought up to date.
    std::function<DownloadInfoTable()> infoTable;
    // Sends a statistics report (the installer start, result 9).
    std::function<void(int result, KNBT_DOWNLOADER handle)> report;
    QString productTitle;
    QUrl websiteUrl;
    QUrl feedbackUrl;
};

class VUviz_OrArivodirOdi : public knbt::CDialogSK, public ControllerView {
    Q_OBJECT
public:
    // Control numbers of the window's layout.
    enum Control {
        IDC_STATUS = 1006,
        IDC_PROGRESS_LABEL = 1012,
        IDC_START = 1002,
        IDC_PROGRESS = 1004,
        IDC_BROWSE = 1009,
        IDC_HIDE1 = 1013,
        IDC_HIDE2 = 1014,
        IDC_MENU = 1023,
        IDC_PATH = 1016,
        IDC_PATH_LABEL = 1011,
        IDC_WEBSITE = 1024,
        IDC_PICTURE = 1054,
        IDC_UNUSED = 1053,
        IDC_TEXTBOX = 1021,
    };
    static constexpr int kWidth = 669;
    static constexpr int kHeight = 450;
    // Colours of the window's texts.
    static constexpr QRgb kLabelColor = 0xFEF9C5;  // RGB(254, 249, 197)
    static constexpr QRgb kStatusColor = 0xFFAC59; // RGB(255, 172, 89)

    explicit VUviz_OrArivodirOdi(WindowServices services, QWidget* parent = nullptr);
    ~VUviz_OrArivodirOdi() override;

    // The settings that the settings dialog edits (the window may be built before them).
    void SetSettingsHost(SettingsHost* host) { m_services.settings = host; }

    QWidget* ControlById(int id) const { return m_controls.value(id); }
    QMenu* TrayMenu() const { return m_menu; }
    // The outline that the window was cut to.
    const QRegion& SkinRegion() const { return m_rgnWindow; }
    // The window's outline from a mask: every pixel that is not pure white, and every pixel
    // of the w-by-h window that the mask does not cover.
    static QRegion CreateSkinRegion(const QImage& mask, int w, int h);

    // Hides the window to the tray, or minimises it where there is no tray.
    void HideWindow();
    // Brings the window back in front (a tray double click).
    void RestoreWindow();
    // A second start of the program: the window comes back, and a modal dialog open in it (the
    // save-folder question, the settings, a message box) comes in front of it and takes the
    // input, else the window does.
    void BringToFront();
    // The menu under the menu button's corner, as the button shows it.
    void OnMenuButton();
    void OnMenuSettings();
    void OnMenuDownloadInfo();
    void OnMenuFeedback();

    // ControllerView
    void SetStatusText(const QString& text) override;
    void SetStartEnabled(bool enabled) override;
    void SetBrowseEnabled(bool enabled) override;
    void SetProgress(int position, const QString& text) override;
    void SetSavePath(const QString& path) override;
    void ShowMessage(const QString& text, const QString& caption) override;
    bool ConfirmSavePath(const QString& saveFolder) override;
    QString ChooseFolder() override;
    bool ConfirmQuitUnfinished() override;
    void ShowResult(const DownloadFileList& files, KNBT_DOWNLOADER handle) override;
    void HideForQuit() override;
    void EndProgram(int exitCode) override;

signals:
    // The window is set up and shown: the start-up work that may end the program runs now,
    // from the event loop.
    void initialised();
    void startClicked();
    void browseClicked();
    // The menu's exit command.
    void exitRequested();

protected:
    bool OnInitDialog() override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void CreateControls();
    void ShowMenuAt(const QPoint& globalPos);
    bool HasTray() const;

    WindowServices m_services;
    QHash<int, QWidget*> m_controls;
    knbt::CxSkinButton* m_start = nullptr;
    knbt::CxSkinButton* m_browse = nullptr;
    knbt::CProgressCtrlST* m_progress = nullptr;
    knbt::CSkinEdit* m_textBox = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_path = nullptr;
    QMenu* m_menu = nullptr;
    QImage m_skin;
    QRegion m_rgnWindow;
    QIcon m_hIcon;
    bool m_ending = false;
};

} // namespace morv::downloader

#endif
