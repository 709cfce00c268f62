// The program's message boxes. Qt names its standard buttons in English unless a translation
// of Qt is loaded, which depends on the locale; the program's texts are Chinese, so its buttons
// are too, whatever the locale: "确定", "是", "否", "取消".
#ifndef KNBT_APP_GUI_MESSAGEBOX_H
#define KNBT_APP_GUI_MESSAGEBOX_H

#include <QMessageBox>

namespace morv::downloader {

// Shows a modal message box with the program's button texts and returns the button pressed
// (Esc gives the escape button that QMessageBox picks: OK alone, else No or Cancel).
QMessageBox::StandardButton ShowMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& caption,
                                           const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                           QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

} // namespace morv::downloader

#endif
