/*
 * Keeps its own lower, upper, range and position beside the base progress bar's, and paints from
 * those copies only while a fill bitmap is held; with no bitmap, paintEvent hands over to
 * QProgressBar. SetRange and SetPos update both copies, and SetBitmap swaps the tile image. Each
 * bitmap paint lays down black, an optional frame, the tiled fill, the OnDrawText hook and then
 * the caption, in that order.
 */
#include "skin/CProgressCtrlST.h"

#include <QPainter>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "skin/SkinBitmap.h"

namespace knbt {

CProgressCtrlST::CProgressCtrlST(QWidget* parent) : QProgressBar(parent)
{
    // The ordinary look is a plain bar at 0 without a percentage text of its own.
    setTextVisible(false);
    // These match the member defaults, so the base bar and the stored copies agree until SetRange
    // or SetPos is called.
    QProgressBar::setRange(0, 100);
    QProgressBar::setValue(0);
}

CProgressCtrlST::~CProgressCtrlST() = default;

int CProgressCtrlST::SetBitmap(unsigned id, bool repaint)
{
    return SetBitmap(LoadSkinBitmap(id), repaint);
}

int CProgressCtrlST::SetBitmap(const QImage& bitmap, bool repaint)
{
    // Cleared first so that a null image leaves no old tile or size behind; the sizes are non-zero
    // whenever a bitmap is held, which the tile counts in paintEvent divide by.
    m_bitmap = QImage();
    m_nWidth = 0;
    m_nHeight = 0;
    if (!bitmap.isNull()) {
        m_bitmap = bitmap.convertToFormat(QImage::Format_RGB32);
        m_nWidth = m_bitmap.width();
        m_nHeight = m_bitmap.height();
    }
    if (repaint) update();
    return 0;
}

void CProgressCtrlST::SetRange(int lower, int upper)
{
    m_nLower = lower;
    m_nUpper = upper;
    // Computed wide: the difference of two ints need not fit in one.
    const std::int64_t span = std::llabs(std::int64_t(upper) - std::int64_t(lower));
    // An empty range becomes 1 so the percentage in paintEvent never divides by zero, and a span
    // past int is held at the int maximum. Example: lower 10, upper 10 gives 1; lower 0, upper 200
    // gives 200.
    m_nRange = span == 0 ? 1 : int(std::min<std::int64_t>(span, std::numeric_limits<int>::max()));
    // The ordinary bar takes each end as 16 bits.
    QProgressBar::setRange(std::int16_t(lower), std::int16_t(upper));
    update();
}

int CProgressCtrlST::SetPos(int position)
{
    // The return value is the position the base bar held before this call.
    const int previous = QProgressBar::value();
    if (position < m_nLower) position = m_nLower;
    if (position > m_nUpper) position = m_nUpper;
    m_nPos = position;
    QProgressBar::setValue(position);
    update();
    return previous;
}

void CProgressCtrlST::SetText(const QString& caption)
{
    m_strText = caption;
}

void CProgressCtrlST::SetBorder(bool border)
{
    m_border = border;
    update();
}

void CProgressCtrlST::OnDrawText(QPainter*, int, const QRect&, const QRect&, bool) {}

void CProgressCtrlST::paintEvent(QPaintEvent* event)
{
    if (m_bitmap.isNull()) {
        QProgressBar::paintEvent(event);
        return;
    }

    QPainter painter(this);
    const QRect client = rect();
    painter.fillRect(client, Qt::black);

    QRect bar = client;
    if (m_border) {
        painter.setPen(Qt::black);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(bar.adjusted(0, 0, -1, -1));
        bar.adjust(1, 1, -1, -1);
    }
    // The fill sits one pixel inside the frame, or inside the control when there is no frame, so a
    // black line from the first fill shows around it.
    bar.adjust(1, 1, -1, -1);

    // Example: lower 0, upper 200 and position 50 give 100.0 / 200 * 50 = 25; a bar 200 pixels
    // wide then fills 200 / 100.0 * 25 = 50 pixels.
    const int percentage = int(100.0 / m_nRange * (double(m_nPos) - double(m_nLower)));
    const bool vertical = orientation() == Qt::Vertical;
    QRect filled = bar;
    if (vertical) {
        const int fill = int(float(bar.height() / 100.0 * percentage));
        // A vertical bar fills from the bottom up, so only its top edge moves.
        filled.setTop(bar.top() + bar.height() - fill);
    } else {
        const int fill = int(float(bar.width() / 100.0 * percentage));
        filled.setWidth(fill);
    }

    if (!filled.isEmpty()) {
        // Tiles start at the filled part's own corner, so the pattern moves with the fill.
        QImage offscreen(bar.size(), QImage::Format_RGB32);
        QPainter tiles(&offscreen);
        // Rounded-up counts cover the filled part with whole tiles, and the copy below crops the
        // overhang. Example: a fill 50 pixels wide with 20-pixel tiles gives 3 columns.
        const int columns = (filled.width() + m_nWidth - 1) / m_nWidth;
        const int rows = (filled.height() + m_nHeight - 1) / m_nHeight;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) tiles.drawImage(QPoint(c * m_nWidth, r * m_nHeight), m_bitmap);
        tiles.end();
        painter.drawImage(filled.topLeft(), offscreen, QRect(QPoint(0, 0), filled.size()));
    }

    OnDrawText(&painter, percentage, client, filled, vertical);

    if (!m_strText.isEmpty()) {
        painter.setPen(Qt::white);
        painter.drawText(client, Qt::AlignCenter | Qt::TextSingleLine, m_strText);
    }
}

} // namespace knbt
