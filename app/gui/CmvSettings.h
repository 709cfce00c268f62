// The settings dialog: upload and download limits with their switches, power-off when this
// run's download is done, and a feedback switch that stays disabled. "确定" applies everything
// and closes; "恢复默认" restores the defaults at once; "取消" and Esc close without applying;
// Enter does nothing.
#ifndef KNBT_APP_GUI_CMVSETTINGS_H
#define KNBT_APP_GUI_CMVSETTINGS_H

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace morv::downloader {

class SettingsHost;
class SpinButton;

class CmvSettings : public QDialog {
    Q_OBJECT
public:
    // Highest limits that "确定" passes on, in KB per second.
    static constexpr int kMaxUploadLimit = 4096;
    static constexpr int kMaxDownloadLimit = 65535;

    CmvSettings(SettingsHost& host, QWidget* parent = nullptr);

    // The controls, by the numbers the dialog's layout gives them.
    QCheckBox* UploadSwitch() const { return m_upSwitch; }     // 1025
    QCheckBox* DownloadSwitch() const { return m_downSwitch; } // 1019
    QCheckBox* PowerOffSwitch() const { return m_powerOff; }   // 1028
    QCheckBox* FeedbackSwitch() const { return m_feedback; }   // 1041
    QLineEdit* UploadEdit() const { return m_upEdit; }         // 1026
    QLineEdit* DownloadEdit() const { return m_downEdit; }     // 1021
    SpinButton* UploadSpin() const { return m_upSpin; }        // 1027
    SpinButton* DownloadSpin() const { return m_downSpin; }    // 1022
    QPushButton* RestoreButton() const { return m_restore; }   // 1023
    QPushButton* OkButton() const { return m_ok; }             // 1024
    QPushButton* CancelButton() const { return m_cancel; }     // 2

    void OnRestoreDefaults();
    void OnOk();

protected:
    // Tells the user that a number box holds no integer; a modal message box.
    virtual void ShowIntegerMessage();

    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnInitDialog();
    // Reads the two boxes, upload first, stopping at the first that holds no integer.
    void ReadValues();

    SettingsHost& m_host;
    QCheckBox* m_upSwitch;
    QCheckBox* m_downSwitch;
    QCheckBox* m_powerOff;
    QCheckBox* m_feedback;
    QLineEdit* m_upEdit;
    QLineEdit* m_downEdit;
    SpinButton* m_upSpin;
    SpinButton* m_downSpin;
    QPushButton* m_restore;
    QPushButton* m_ok;
    QPushButton* m_cancel;
    int m_upValue = 0;
    int m_downValue = 0;
};

} // namespace morv::downloader

#endif
