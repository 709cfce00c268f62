// Up and down arrows beside a number box (its buddy): each arrow steps the buddy's integer by one
// within a range and writes it back, and the arrow keys in the buddy do the same.
#ifndef KNBT_APP_GUI_SPINBUTTON_H
#define KNBT_APP_GUI_SPINBUTTON_H

#include <QWidget>

class QLineEdit;
class QToolButton;

namespace morv::downloader {

class SpinButton : public QWidget {
    Q_OBJECT
public:
    explicit SpinButton(QWidget* parent = nullptr);

    void SetBuddy(QLineEdit* buddy);
    void SetRange(int lower, int upper);
    int Lower() const { return m_lower; }
    int Upper() const { return m_upper; }

    // One step up (+1) or down (-1).
    void Step(int direction);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QLineEdit* m_buddy = nullptr;
    QToolButton* m_up;
    QToolButton* m_down;
    int m_lower = 0;
    int m_upper = 100;
    // Where the arrows stand when the buddy holds no number.
    int m_pos = 0;
};

} // namespace morv::downloader

#endif
