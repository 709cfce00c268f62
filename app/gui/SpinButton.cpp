/*
 * Two auto-repeating arrow buttons that never take focus step the buddy line edit's integer by
 * one, and an event filter on the buddy turns the Up and Down keys into the same step. The buttons
 * split the widget's height between them.
 */
#include "app/gui/SpinButton.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

namespace morv::downloader {

SpinButton::SpinButton(QWidget* parent) : QWidget(parent), m_up(new QToolButton(this)), m_down(new QToolButton(this))
{
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {m_up, m_down}) {
        b->setAutoRepeat(true);
        b->setFocusPolicy(Qt::NoFocus);
    }
    connect(m_up, &QToolButton::clicked, this, [this] { Step(1); });
    connect(m_down, &QToolButton::clicked, this, [this] { Step(-1); });
}

void SpinButton::SetBuddy(QLineEdit* buddy)
{
    // The filter moves with the buddy, so the old buddy's arrow keys stop stepping.
    if (m_buddy) m_buddy->removeEventFilter(this);
    m_buddy = buddy;
    if (m_buddy) m_buddy->installEventFilter(this);
}

void SpinButton::SetRange(int lower, int upper)
{
    m_lower = lower;
    m_upper = upper;
}

void SpinButton::Step(int direction)
{
    if (!m_buddy || !isEnabled()) return;
    bool ok = false;
    const int value = m_buddy->text().toInt(&ok);
    // Text that is not an integer falls back to the last value written.
    const int from = ok ? value : m_pos;
    // Widening keeps INT_MAX + 1 from overflowing before the clamp.
    const long long next = static_cast<long long>(from) + direction;
    // Either bound order works: SetRange(10, 0) clamps to 0..10.
    const int lo = std::min(m_lower, m_upper);
    const int hi = std::max(m_lower, m_upper);
    m_pos = static_cast<int>(std::clamp<long long>(next, lo, hi));
    m_buddy->setText(QString::number(m_pos));
}

bool SpinButton::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_buddy && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Step(key == Qt::Key_Up ? 1 : -1);
            // Swallowing the key keeps the line edit from also moving its cursor.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SpinButton::resizeEvent(QResizeEvent* event)
{
    const int half = height() / 2;
    m_up->setGeometry(0, 0, width(), half);
    m_down->setGeometry(0, half, width(), height() - half);
    QWidget::resizeEvent(event);
}

} // namespace morv::downloader
