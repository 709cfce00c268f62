/*
 * Shows a read-only table of per-file download information in a fixed-size dialog. The table
 * function is called once in OnInitDialog, and its rows are copied into the list; nothing
 * refreshes them while the dialog is open. Column headings and widths come from kColumns, whose
 * order must match the order of the texts built for each row.
 */
#include "app/gui/CmvInformation.h"

#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>

#include <algorithm>

#include "app/gui/DialogUnits.h"

namespace morv::downloader {

namespace {

struct Column {
    const char16_t* heading;
    int width;
};

// Widths are in pixels, as setColumnWidth takes them.
const Column kColumns[] = {
    {u"序号", 30},     {u"链接", 180},    {u"状态", 50},      {u"已下载", 90},
    {u"文件大小", 90}, {u"花费时间", 90}, {u"平均速度", 120},
};

// The speed column's text holds at most this many characters.
constexpr int kSpeedTextMax = 19;

} // namespace

CmvInformation::CmvInformation(std::function<DownloadInfoTable()> table, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_table(std::move(table)), m_heading(new QLabel(this)), m_list(new QTableWidget(this))
{
    setFixedSize(DialogSize(352, 201));
    UseDialogFont(this);
    m_heading->setGeometry(DialogRect(7, 5, 343, 10));
    m_list->setGeometry(DialogRect(6, 18, 339, 178));
    OnInitDialog();
}

void CmvInformation::OnInitDialog()
{
    if (parentWidget()) setWindowIcon(parentWidget()->windowIcon());

    m_list->setColumnCount(static_cast<int>(std::size(kColumns)));
    for (int c = 0; c < m_list->columnCount(); ++c) {
        auto* item = new QTableWidgetItem(QString::fromUtf16(kColumns[c].heading));
        item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        m_list->setHorizontalHeaderItem(c, item);
        m_list->setColumnWidth(c, kColumns[c].width);
    }
    m_list->verticalHeader()->hide();
    // Each row is the font's height plus 6 pixels.
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 6);
    m_list->setShowGrid(true);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setWordWrap(false);

    // Without a table function the list stays empty.
    const DownloadInfoTable table = m_table ? m_table() : DownloadInfoTable();
    // count is used only up to the rows actually present: a count of 5 with 3 rows shows 3 rows,
    // and a negative count shows none.
    const int count = std::clamp(table.count, 0, static_cast<int>(table.rows.size()));
    m_list->setRowCount(count);
    for (int r = 0; r < count; ++r) {
        const DownloadInfoRow& row = table.rows[static_cast<std::size_t>(r)];
        // "/S" is appended before the cut, so a speed of "12.5KB" shows as "12.5KB/S", while a
        // speed text of 18 or more characters loses part of the suffix.
        const QString texts[] = {
            QString::number(r + 1),
            row.url,
            row.status,
            row.done,
            row.total,
            row.elapsed,
            (row.speed + QStringLiteral("/S")).left(kSpeedTextMax),
        };
        for (int c = 0; c < static_cast<int>(std::size(texts)); ++c)
            m_list->setItem(r, c, new QTableWidgetItem(texts[c]));
    }

    setWindowTitle(QStringLiteral("下载信息"));
    m_heading->setText(QStringLiteral("URL连接下载信息(若采用分段下载，则代表分段信息)"));
}

} // namespace morv::downloader
