#include "skin/CDialogSK.h"

#include <QMouseEvent>
#include <QWindow>

namespace knbt {

CDialogSK::CDialogSK(unsigned templateId, QWidget* parent) : QDialog(parent), m_templateId(templateId) {}

CDialogSK::~CDialogSK() = default;

bool CDialogSK::OnInitDialog()
{
    return true;
}

void CDialogSK::showEvent(QShowEvent* event)
{
    if (!m_initialised) {
        m_initialised = true;
        OnInitDialog();
    }
    QDialog::showEvent(event);
}

void CDialogSK::mousePressEvent(QMouseEvent* event)
{
    // A press that a child passed on (it ignored it) arrives here too; only the dialog's own
    // area starts a move. Children that are transparent for the mouse count as the dialog.
    const QPoint local = event->position().toPoint();
    if (m_moveAnywhere && event->button() == Qt::LeftButton && !childAt(local)) {
        QWindow* handle = window()->windowHandle();
        if (!handle || !handle->startSystemMove()) {
            m_manualMove = true;
            m_grabOffset = event->globalPosition().toPoint() - window()->pos();
        }
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void CDialogSK::mouseMoveEvent(QMouseEvent* event)
{
    if (m_manualMove && (event->buttons() & Qt::LeftButton)) {
        window()->move(event->globalPosition().toPoint() - m_grabOffset);
        event->accept();
        return;
    }
    QDialog::mouseMoveEvent(event);
}

void CDialogSK::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) m_manualMove = false;
    QDialog::mouseReleaseEvent(event);
}

} // namespace knbt
