// Read-only text panel that draws its text on a light-lilac background, repaints itself
// completely after every change, scroll or click so no stale text remains, and ignores key
// navigation, the context menu, mouse moves and double clicks.
#ifndef KNBT_SKIN_CSKINEDIT_H
#define KNBT_SKIN_CSKINEDIT_H

#include <QBrush>
#include <QPlainTextEdit>

#include <memory>

namespace knbt {

class CSkinEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CSkinEdit(QWidget* parent = nullptr);
    ~CSkinEdit() override;

    // The background brush, made on the first request and kept for the control's life.
    const QBrush& CtlColor();
    // How many background brushes this control has made (one at most).
    int BrushesMade() const { return m_brushesMade; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void RepaintAll();

    std::unique_ptr<QBrush> m_brush;
    int m_brushesMade = 0;
};

} // namespace knbt

#endif
