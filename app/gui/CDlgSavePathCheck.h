// Asks whether the downloads are to be saved in the chosen folder before a download starts.
#ifndef KNBT_APP_GUI_CDLGSAVEPATHCHECK_H
#define KNBT_APP_GUI_CDLGSAVEPATHCHECK_H

#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace morv::downloader {

class CDlgSavePathCheck : public QDialog {
    Q_OBJECT
public:
    // Longest folder text that the dialog holds whole.
    static constexpr int kMaxFolder = 259;

    // `folder` null: no folder was set.
    explicit CDlgSavePathCheck(const QString* folder, QWidget* parent = nullptr);

    const QString& FolderText() const { return m_folder; }
    QPlainTextEdit* FolderBox() const { return m_box; } // 1008
    QLabel* FirstLine() const { return m_first; }       // 1031
    QLabel* SecondLine() const { return m_second; }     // 1012
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* CancelButton() const { return m_cancel; }

private:
    void OnInitDialog();

    QString m_folder;
    QLabel* m_first;
    QPlainTextEdit* m_box;
    QLabel* m_second;
    QPushButton* m_ok;
    QPushButton* m_cancel;
};

} // namespace morv::downloader

#endif
