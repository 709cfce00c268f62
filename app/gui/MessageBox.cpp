/*
 * Shows a modal QMessageBox whose standard buttons carry the program's Chinese texts, and returns
 * the button the user pressed.
 */
#include "app/gui/MessageBox.h"

#include <QAbstractButton>

namespace morv::downloader {

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                           const QString& text, QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, caption, text, buttons, parent);
    const struct {
        QMessageBox::StandardButton button;
        const char16_t* text;
    } names[] = {
        {QMessageBox::Ok, u"确定"},
        {QMessageBox::Yes, u"是"},
        {QMessageBox::No, u"否"},
        {QMessageBox::Cancel, u"取消"},
    };
    // Buttons not asked for in `buttons` come back null from box.button() and are skipped.
    for (const auto& name : names)
        if (QAbstractButton* button = box.button(name.button)) button->setText(QString::fromUtf16(name.text));
    // NoButton leaves the choice of default button to QMessageBox.
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    // exec() returns the pressed standard button as an int.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace morv::downloader
