/*
 * Draws a QAbstractButton entirely from skin bitmaps and keeps its own check, hover and press
 * state beside the base's down flag. SetSkinBitmaps loads the state images and, from an optional
 * mask, a window outline that hitButton also tests. paintEvent turns the current state into
 * item-state bits, and DrawItem picks the bitmap and caption placement from them. While the left
 * button is held a mouse grab lets the pushed look follow the cursor; check boxes and radio
 * buttons toggle on a release over the button or on Space, and a checked radio button clears its
 * group through posted events.
 */
#include "skin/CxSkinButton.h"

#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <qdrawutil.h>

#include <algorithm>
#include <vector>

#include "skin/DialogGroup.h"
#include "skin/SkinBitmap.h"

namespace knbt {

namespace {

// Disabled captions are drawn in this grey whatever the text colour.
const QColor kDisabledTextColor(200, 200, 200);

// Region rectangles are gathered in steps of this many.
constexpr std::size_t kRectGrowth = 40;

} // namespace

CxSkinButton::CxSkinButton(Kind kind, QWidget* parent)
    : QAbstractButton(parent), m_kind(kind), m_textColor(palette().color(QPalette::ButtonText))
{
    // Hover needs moves without a pressed button.
    setMouseTracking(true);
}

CxSkinButton::~CxSkinButton() = default;

CxSkinButton::Kind CxSkinButton::KindFromStyle(unsigned style)
{
    // Only the low 16 bits are tested, CheckBox first: type 3 gives CheckBox, 9 gives RadioButton
    // and 0 gives PushButton, while 11, which fits both patterns, gives CheckBox.
    const unsigned type = style & 0xFFFF;
    if ((type & 3) == 3) return CheckBox;
    if ((type & 9) == 9) return RadioButton;
    return PushButton;
}

void CxSkinButton::SetSkinBitmaps(unsigned normal, unsigned down, unsigned over, unsigned disabled, unsigned focus,
                                  unsigned mask, short drawMode, short border, short margin)
{
    m_bNormal = LoadSkinBitmap(normal);
    m_bDown = LoadSkinBitmap(down);
    m_bOver = LoadSkinBitmap(over);
    m_bFocus = LoadSkinBitmap(focus);
    m_bDisabled = LoadSkinBitmap(disabled != 0 ? disabled : normal);
    // Reset so that a call without a mask id composites the new bitmaps without the old mask.
    m_bMask = QImage();

    // A mode below the range becomes DrawNormal and one above it becomes DrawTile; a negative
    // margin becomes 0.
    m_drawMode = std::clamp<short>(drawMode, DrawNormal, DrawTile);
    m_border = border;
    m_margin = margin < 0 ? 0 : margin;

    if (mask != 0) {
        m_bMask = LoadSkinBitmap(mask);
        if (!m_bMask.isNull()) {
            m_region = RegionFromMaskBitmap(m_bMask);
            // An empty mask region would switch masking off; a region outside the button keeps
            // it invisible and lets every click through to the window below.
            setMask(m_region.isEmpty() ? QRegion(-1, -1, 1, 1) : m_region);
            // DrawNormal copies the bitmaps unscaled, so the button takes the mask's size to show
            // them whole.
            if (m_drawMode == DrawNormal) resize(m_bMask.size());
        }
    }
    update();
}

QRegion CxSkinButton::RegionFromMaskBitmap(const QImage& maskImage, QRgb transparent)
{
    if (maskImage.isNull()) return {};
    const QImage mask = maskImage.convertToFormat(QImage::Format_RGB32);
    const int width = mask.width();
    // Alpha is ignored on both sides; only the 24 colour bits are compared.
    transparent &= 0xFFFFFF;

    std::vector<QRect> rects;
    rects.reserve(kRectGrowth);
    for (int y = mask.height() - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
        int x = 0;
        // Each row splits into runs of non-transparent pixels, and each run becomes a rectangle
        // one pixel high. Example: a row of white, black, black, white, with white as transparent,
        // gives one rectangle at x 1 with width 2.
        while (x < width) {
            while (x < width && (line[x] & 0xFFFFFF) == transparent) ++x;
            const int start = x;
            while (x < width && (line[x] & 0xFFFFFF) != transparent) ++x;
            if (x > start) {
                // Capacity grows by kRectGrowth at a time instead of by the vector's own growth
                // rule.
                if (rects.size() == rects.capacity()) rects.reserve(rects.capacity() + kRectGrowth);
                rects.emplace_back(start, y, x - start, 1);
            }
        }
    }

    QRegion region;
    for (const QRect& r : rects) region += r;
    return region;
}

void CxSkinButton::SetCheck(int check)
{
    // Any non-zero value checks the button, but a push button always ends up unchecked.
    m_checked = check != 0 && m_kind != PushButton;
    if (m_kind == RadioButton && m_checked) {
        // The events are posted, not sent, so each member clears its check only when the event
        // queue reaches it.
        for (QWidget* member : OtherDialogGroupMembers(this))
            QCoreApplication::postEvent(member, new QEvent(QEvent::Type(WM_SKINBUTTON_RADIO)));
    }
    update();
}

bool CxSkinButton::event(QEvent* e)
{
    // Any skin button that receives this event drops its check, whatever its kind, and the event
    // is consumed.
    if (e->type() == WM_SKINBUTTON_RADIO) {
        if (m_checked) {
            m_checked = false;
            update();
        }
        return true;
    }
    return QAbstractButton::event(e);
}

bool CxSkinButton::hitButton(const QPoint& pos) const
{
    // The window under the point: inside the button and inside its outline, if it has one.
    const QRegion outline = mask();
    // Without a mask, mask() is empty and the whole rectangle counts as a hit. With the off-button
    // placeholder region from SetSkinBitmaps, no point of the rectangle hits.
    return rect().contains(pos) && (outline.isEmpty() || outline.contains(pos));
}

bool CxSkinButton::HoldsCapture() const
{
    return QWidget::mouseGrabber() == this;
}

bool CxSkinButton::TrackPressedState()
{
    if (!m_pressed || !HoldsCapture()) return false;
    const bool over = hitButton(mapFromGlobal(QCursor::pos()));
    // Nothing changes when the down state already matches the cursor position.
    if (over == isDown()) return false;
    setDown(over);
    return true;
}

unsigned CxSkinButton::CurrentItemState() const
{
    unsigned state = 0;
    // The base's down flag stands for the pressed look; DrawItem reads the checked state from
    // m_checked instead.
    if (isDown()) state |= ODS_SELECTED;
    if (!isEnabled()) state |= ODS_DISABLED;
    if (hasFocus()) state |= ODS_FOCUS;
    return state;
}

void CxSkinButton::paintEvent(QPaintEvent*)
{
    // While a press is held the pushed look follows the cursor. The corrected state is drawn
    // at once: skipping this paint would let the backing store show the parent for a frame.
    TrackPressedState();
    QPainter painter(this);
    DrawItem(painter, rect(), CurrentItemState());
}

void CxSkinButton::DrawItem(QPainter& painter, const QRect& itemRect, unsigned itemState)
{
    const QColor face = palette().color(QPalette::Button);
    // The caption keeps two pixels plus the margin clear on the left and on the right.
    const int inset = m_margin + 2;
    QRect textRect = itemRect.adjusted(inset, 0, -inset, 0);
    QColor textColor = m_textColor;

    if (itemState & ODS_DISABLED) {
        if (m_bDisabled.isNull())
            painter.fillRect(itemRect, face);
        else
            DrawSkinBitmap(painter, m_bDisabled, itemRect, m_drawMode);
        if (m_border) qDrawWinPanel(&painter, itemRect, palette(), false);
        textColor = kDisabledTextColor;
        // Disabled captions move one pixel up and left; pressed or checked ones move one pixel
        // down and right.
        textRect.translate(-1, -1);
    } else {
        if ((itemState & ODS_SELECTED) || m_checked) {
            if (m_bDown.isNull())
                painter.fillRect(itemRect, face);
            else
                DrawSkinBitmap(painter, m_bDown, itemRect, m_drawMode);
            textRect.translate(1, 1);
            if (m_border) qDrawWinPanel(&painter, itemRect, palette(), true);
        } else {
            // Without a normal bitmap the face colour is used even when hover or focus bitmaps
            // exist; otherwise the hover bitmap wins over the focus bitmap.
            if (m_bNormal.isNull())
                painter.fillRect(itemRect, face);
            else if (m_hover && !m_bOver.isNull())
                DrawSkinBitmap(painter, m_bOver, itemRect, m_drawMode);
            else if ((itemState & ODS_FOCUS) && !m_bFocus.isNull())
                DrawSkinBitmap(painter, m_bFocus, itemRect, m_drawMode);
            else
                DrawSkinBitmap(painter, m_bNormal, itemRect, m_drawMode);
            if (m_border) qDrawWinPanel(&painter, itemRect, palette(), false);
        }
        // The dotted focus frame is drawn only on enabled buttons with a margin of at least 1,
        // inset by that margin.
        if ((itemState & ODS_FOCUS) && m_margin >= 1) {
            painter.save();
            painter.setPen(QPen(m_textColor, 1, Qt::DotLine));
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(itemRect.adjusted(m_margin, m_margin, -m_margin - 1, -m_margin - 1));
            painter.restore();
        }
    }

    painter.setPen(textColor);
    painter.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, text());
}

void CxSkinButton::DrawSkinBitmap(QPainter& painter, const QImage& bitmap, const QRect& rect, int mode) const
{
    if (mode == DrawTile) {
        TileBitmap(painter, bitmap, rect);
        return;
    }
    if (bitmap.isNull()) return;

    // DrawStretch scales the whole bitmap into the rectangle; the other remaining mode copies the
    // bitmap's top-left part, at the rectangle's size and unscaled.
    const QRect source = mode == DrawStretch ? bitmap.rect() : QRect(QPoint(0, 0), rect.size());
    const auto blit = [&](const QImage& image) {
        if (mode == DrawStretch)
            painter.drawImage(rect, image, source);
        else
            painter.drawImage(rect.topLeft(), image, source);
    };

    painter.save();
    // Nearest-pixel stretching keeps the mask pure black and white.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    if (m_bMask.isNull()) {
        // Source mode copies the bitmap's pixels over the target instead of blending them.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        blit(bitmap);
    } else {
        // ((bitmap xor target) and mask) xor bitmap: the target stays where the mask is white,
        // the bitmap shows where it is black.
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        blit(bitmap);
        painter.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
        // The mask goes through the same source rectangle and scaling as the bitmap, so their
        // pixels line up. Example per channel: a white mask (all ones) turns ((b xor t) and 1) xor
        // b into t, and a black mask turns 0 xor b into b.
        blit(m_bMask);
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        blit(bitmap);
    }
    painter.restore();
}

void CxSkinButton::TileBitmap(QPainter& painter, const QImage& bitmap, const QRect& rect)
{
    if (bitmap.isNull()) return;
    const int right = rect.left() + rect.width();
    const int bottom = rect.top() + rect.height();
    // Tiles start at the rectangle's corner, and the last column and row are cropped to the space
    // left. Example: a width of 50 with a 20-pixel bitmap draws at offsets 0, 20 and 40, the last
    // tile 10 pixels wide. Tiling passes through no mask.
    for (int y = rect.top(); y < bottom; y += bitmap.height()) {
        for (int x = rect.left(); x < right; x += bitmap.width()) {
            const QRect part(0, 0, std::min(bitmap.width(), right - x), std::min(bitmap.height(), bottom - y));
            painter.drawImage(QPoint(x, y), bitmap, part);
        }
    }
}

void CxSkinButton::ToggleFromUser()
{
    // A check box flips, but a radio button only ever becomes checked, so clicking a checked radio
    // button leaves it checked.
    SetCheck(m_kind == CheckBox ? !m_checked : 1);
}

void CxSkinButton::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        QAbstractButton::mousePressEvent(e);
        return;
    }
    // A press ends hovering; the hover image returns with the next move.
    m_hover = false;
    QAbstractButton::mousePressEvent(e);
    // The grab keeps the moves and the release coming here while the cursor is off the button;
    // only a visible widget can take a grab.
    if (isVisible()) grabMouse();
    m_pressed = true;
}

void CxSkinButton::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::LeftButton) {
        // The toggle happens only when the release lands inside the button outline, and before the
        // base handles the release.
        if (m_kind != PushButton && hitButton(e->position().toPoint())) ToggleFromUser();
        m_pressed = false;
        if (HoldsCapture()) releaseMouse();
    }
    QAbstractButton::mouseReleaseEvent(e);
}

void CxSkinButton::mouseMoveEvent(QMouseEvent* e)
{
    // While a press is held, moves only update the pushed look; otherwise the first move turns
    // hover on.
    if (m_pressed && HoldsCapture()) {
        const bool over = hitButton(e->position().toPoint());
        if (over != isDown()) {
            setDown(over);
            update();
        }
    } else if (!m_hover) {
        m_hover = true;
        update();
    }
    QAbstractButton::mouseMoveEvent(e);
}

void CxSkinButton::mouseDoubleClickEvent(QMouseEvent* e)
{
    // A double click is a second press, so a check box toggles twice.
    mousePressEvent(e);
}

void CxSkinButton::leaveEvent(QEvent* e)
{
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(e);
}

void CxSkinButton::focusOutEvent(QFocusEvent* e)
{
    // Losing focus in the middle of a press drops both the grab and the press, so a later move
    // does not track a stale press.
    if (HoldsCapture()) {
        releaseMouse();
        m_pressed = false;
    }
    QAbstractButton::focusOutEvent(e);
}

void CxSkinButton::keyPressEvent(QKeyEvent* e)
{
    // Auto-repeat is left out so that holding the key does not flip the state back and forth.
    if (m_kind != PushButton && e->key() == Qt::Key_Space && !e->isAutoRepeat()) ToggleFromUser();
    // The base still receives Space, so its own press and click handling runs as well.
    QAbstractButton::keyPressEvent(e);
}

} // namespace knbt
