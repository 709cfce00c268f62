#include "app/gui/CDlgSavePathCheck.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/gui/DialogUnits.h"

namespace morv::downloader {

CDlgSavePathCheck::CDlgSavePathCheck(const QString* folder, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_first(new QLabel(this)), m_box(new QPlainTextEdit(this)), m_second(new QLabel(this)),
      m_ok(new QPushButton(this)), m_cancel(new QPushButton(this))
{
    // A longer folder is shown whole too: it is the folder the download will use, and a cut
    // text would name another one.
    m_folder = folder ? *folder : QStringLiteral("没有设置路径.");

    setFixedSize(DialogSize(184, 92));
    UseDialogFont(this);
    m_first->setGeometry(DialogRect(13, 11, 105, 11));
    m_box->setGeometry(DialogRect(13, 24, 156, 28));
    m_box->setReadOnly(true);
    // A long folder wraps and scrolls down, never sideways.
    m_box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_second->setGeometry(DialogRect(13, 55, 149, 9));
    m_ok->setGeometry(DialogRect(71, 70, 44, 15));
    m_cancel->setGeometry(DialogRect(130, 70, 44, 15));
    m_ok->setDefault(true);
    m_cancel->setAutoDefault(false);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    OnInitDialog();
}

void CDlgSavePathCheck::OnInitDialog()
{
    setWindowTitle(QStringLiteral("文件保存目录确定"));
    m_first->setText(QStringLiteral("您所选择的文件保存路径"));
    m_second->setText(QStringLiteral("确认将文件保存在该目录?"));
    m_ok->setText(QStringLiteral("确定"));
    m_cancel->setText(QStringLiteral("取消"));
    m_box->setPlainText(m_folder);
}

} // namespace morv::downloader
