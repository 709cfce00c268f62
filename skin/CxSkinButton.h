// Owner-drawn button that shows a bitmap per state (normal, pressed, hover, disabled, focused),
// takes its outline from a mask bitmap (white is outside), composites its bitmaps through that
// mask so the window behind shows in the white parts, and emulates check boxes and radio
// buttons (with dialog groups, see DialogGroup.h) on top of a push button.
#ifndef KNBT_SKIN_CXSKINBUTTON_H
#define KNBT_SKIN_CXSKINBUTTON_H

#include <QAbstractButton>
#include <QColor>
#include <QEvent>
#include <QImage>
#include <QRegion>

namespace knbt {

class CxSkinButton : public QAbstractButton {
    Q_OBJECT
public:
    enum Kind { PushButton = 0, CheckBox = 2, RadioButton = 4 };
    enum DrawMode { DrawNormal = 0, DrawStretch = 1, DrawTile = 2 };
    // Item-state bits handed to DrawItem.
    enum ItemState : unsigned { ODS_SELECTED = 0x0001, ODS_DISABLED = 0x0004, ODS_FOCUS = 0x0010 };

    // Posted to the other members of a radio button's group when it becomes checked.
    static constexpr int WM_SKINBUTTON_RADIO = QEvent::User + 0x100;

    explicit CxSkinButton(Kind kind = PushButton, QWidget* parent = nullptr);
    ~CxSkinButton() override;

    // The kind that a Windows button style word (its low 16 type bits) stands for.
    static Kind KindFromStyle(unsigned style);

    // Loads the six bitmaps by number (0: none); a disabled id of 0 takes the normal bitmap.
    // With a mask, the window takes the mask's outline (and its size in mode DrawNormal).
    void SetSkinBitmaps(unsigned normal, unsigned down, unsigned over, unsigned disabled, unsigned focus, unsigned mask,
                        short drawMode = DrawStretch, short border = 0, short margin = 0);

    // The region of every pixel of `mask` whose colour is not exactly `transparent`, in the
    // mask's own pixel coordinates; empty for a null mask.
    static QRegion RegionFromMaskBitmap(const QImage& mask, QRgb transparent = 0xFFFFFF);

    // Check state (0 or 1). A push button stays unchecked; a radio button that becomes
    // checked clears the other radio buttons of its group.
    void SetCheck(int check);
    int GetCheck() const { return m_checked ? 1 : 0; }

    Kind GetKind() const { return m_kind; }
    int GetDrawMode() const { return m_drawMode; }
    int GetBorder() const { return m_border; }
    int GetMargin() const { return m_margin; }
    bool IsHover() const { return m_hover; }
    bool IsPressed() const { return m_pressed; }
    // The outline taken from the last mask; empty when the mask was white everywhere.
    const QRegion& SkinRegion() const { return m_region; }

    // Draws `bitmap` over `rect` in `mode`, through the mask bitmap when one is loaded: where
    // the mask is black the bitmap shows, where it is white the painter's content stays.
    void DrawSkinBitmap(QPainter& painter, const QImage& bitmap, const QRect& rect, int mode) const;

protected:
    virtual void DrawItem(QPainter& painter, const QRect& itemRect, unsigned itemState);

    bool event(QEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    static void TileBitmap(QPainter& painter, const QImage& bitmap, const QRect& rect);
    bool HoldsCapture() const;
    // Brings the pushed look in line with whether the cursor is over the button while a press
    // is held; true when it changed.
    bool TrackPressedState();
    void ToggleFromUser();
    unsigned CurrentItemState() const;

    bool m_checked = false;
    Kind m_kind;
    bool m_hover = false;
    bool m_pressed = false;
    QImage m_bNormal;
    QImage m_bDown;
    QImage m_bDisabled;
    QImage m_bMask;
    QImage m_bOver;
    QImage m_bFocus;
    short m_margin = 0;
    QColor m_textColor;
    QRegion m_region;
    int m_border = 0;
    short m_drawMode = DrawStretch;
};

} // namespace knbt

#endif
