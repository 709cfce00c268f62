// A dialog without a caption bar of its own that the user moves by dragging anywhere on its
// own area (not on a child control). The derived dialog paints its own background.
#ifndef KNBT_SKIN_CDIALOGSK_H
#define KNBT_SKIN_CDIALOGSK_H

#include <QDialog>
#include <QPoint>

namespace knbt {

class CDialogSK : public QDialog {
    Q_OBJECT
public:
    // `templateId` names the dialog's layout for the derived class; the base only keeps it.
    explicit CDialogSK(unsigned templateId, QWidget* parent = nullptr);
    ~CDialogSK() override;

    unsigned TemplateId() const { return m_templateId; }

protected:
    // Called once, before the dialog is first shown; derived dialogs call this first.
    virtual bool OnInitDialog();

    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    unsigned m_templateId;
    int m_moveAnywhere = 1;
    bool m_initialised = false;
    // Move done by the dialog itself where the window system offers no move of its own.
    bool m_manualMove = false;
    QPoint m_grabOffset;
};

} // namespace knbt

#endif
