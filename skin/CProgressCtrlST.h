// Progress bar that paints its filled part with a tiled bitmap on black and writes a caption
// (such as a percentage) centred over the bar in white. Without a bitmap it is an ordinary
// progress bar.
#ifndef KNBT_SKIN_CPROGRESSCTRLST_H
#define KNBT_SKIN_CPROGRESSCTRLST_H

#include <QImage>
#include <QProgressBar>
#include <QString>

namespace knbt {

class CProgressCtrlST : public QProgressBar {
    Q_OBJECT
public:
    explicit CProgressCtrlST(QWidget* parent = nullptr);
    ~CProgressCtrlST() override;

    // Loads the fill bitmap with number `id`; 0 when it loaded or when it is missing (then the
    // bar keeps the ordinary look).
    int SetBitmap(unsigned id, bool repaint = true);
    // Holds `bitmap` as the fill; a null image returns to the ordinary look. Returns 0.
    int SetBitmap(const QImage& bitmap, bool repaint = true);

    void SetRange(int lower, int upper);
    // Clamps `position` into the range and stores it; returns the previous position.
    int SetPos(int position);
    // Stores the caption without repainting.
    void SetText(const QString& caption);

    // A one-pixel black frame around the bar (the bordered window style).
    void SetBorder(bool border);

    int GetLower() const { return m_nLower; }
    int GetUpper() const { return m_nUpper; }
    int GetRange() const { return m_nRange; }
    int GetPos() const { return m_nPos; }
    const QString& GetText() const { return m_strText; }
    bool HasBitmap() const { return !m_bitmap.isNull(); }

protected:
    // Called by every bitmap paint just before the caption is drawn.
    virtual void OnDrawText(QPainter* painter, int percentage, const QRect& client, const QRect& filled, bool vertical);

    void paintEvent(QPaintEvent* event) override;

private:
    int m_nLower = 0;
    int m_nUpper = 100;
    int m_nRange = 100;
    int m_nPos = 0;
    QImage m_bitmap;
    int m_nWidth = 0;
    int m_nHeight = 0;
    QString m_strText;
    bool m_border = false;
};

} // namespace knbt

#endif
