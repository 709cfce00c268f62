// The download information dialog: one list row per package file with its number, address,
// status, downloaded size, file size, time spent and average speed, read once when it opens.
#ifndef KNBT_APP_GUI_CMVINFORMATION_H
#define KNBT_APP_GUI_CMVINFORMATION_H

#include <QDialog>
#include <functional>

#include "app/core/AppState.h"

class QLabel;
class QTableWidget;

namespace morv::downloader {

class CmvInformation : public QDialog {
    Q_OBJECT
public:
    // `table` brings the row of the file in progress up to date and returns the whole table.
    CmvInformation(std::function<DownloadInfoTable()> table, QWidget* parent = nullptr);

    QTableWidget* List() const { return m_list; } // 1017
    QLabel* Heading() const { return m_heading; } // 1038

private:
    void OnInitDialog();

    std::function<DownloadInfoTable()> m_table;
    QLabel* m_heading;
    QTableWidget* m_list;
};

} // namespace morv::downloader

#endif
