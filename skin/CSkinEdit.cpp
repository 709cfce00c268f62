/*
 * Builds a display-only text panel on QPlainTextEdit. The viewport no longer fills itself and the
 * base colour is transparent, so paintEvent first lays the cached CtlColor brush over the whole
 * viewport and then lets the base draw the text on top of it. Text changes, scrolls and mouse
 * releases all go through RepaintAll, which marks the whole viewport for repainting.
 */
#include "skin/CSkinEdit.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace knbt {

namespace {

const QColor kBackground(206, 191, 227);

} // namespace

CSkinEdit::CSkinEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The text goes straight onto our own background, which paintEvent lays down.
    viewport()->setAutoFillBackground(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    connect(this, &QPlainTextEdit::textChanged, this, &CSkinEdit::RepaintAll);
}

CSkinEdit::~CSkinEdit() = default;

const QBrush& CSkinEdit::CtlColor()
{
    // The brush is made only on the first call, so the count stays at 1 afterwards.
    if (!m_brush) {
        m_brush = std::make_unique<QBrush>(kBackground);
        ++m_brushesMade;
    }
    return *m_brush;
}

void CSkinEdit::RepaintAll()
{
    viewport()->update();
}

void CSkinEdit::paintEvent(QPaintEvent* event)
{
    {
        // The painter is scoped so that it ends before the base paint opens its own painter on the
        // same viewport.
        QPainter painter(viewport());
        painter.fillRect(viewport()->rect(), CtlColor());
    }
    QPlainTextEdit::paintEvent(event);
}

void CSkinEdit::scrollContentsBy(int dx, int dy)
{
    // The whole viewport is marked, not just the strip that the scroll uncovers.
    RepaintAll();
    QPlainTextEdit::scrollContentsBy(dx, dy);
}

void CSkinEdit::mouseReleaseEvent(QMouseEvent* event)
{
    RepaintAll();
    QPlainTextEdit::mouseReleaseEvent(event);
}

// Display only: these reach neither the text control nor the parent.
void CSkinEdit::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
}

// Accepted without calling the base, so keys neither move the cursor nor reach the parent; mouse
// presses are not overridden and still reach the base.
void CSkinEdit::keyPressEvent(QKeyEvent* event)
{
    event->accept();
}

void CSkinEdit::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
}

void CSkinEdit::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
}

} // namespace knbt
