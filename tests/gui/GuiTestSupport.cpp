/*
 * Lets a window test answer a modal dialog from inside that dialog's own event loop, and read or
 * click a message box. AnswerNextModal must be called before the call that opens the modal,
 * because the polling timer only fires while an event loop runs.
 */
#include "GuiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "support/Wait.h"

namespace morv::downloader::test {

void AnswerNextModal(const std::function<void(QWidget*)>& answer, std::chrono::milliseconds base)
{
    auto* timer = new QTimer(qApp);
    const knbt::test::Clock::time_point end = knbt::test::Deadline(base);
    // Stops and schedules deletion before calling answer, so a modal that the answer itself opens
    // is not caught by this same timer.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, end, answer] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            answer(modal);
            return;
        }
        if (knbt::test::Clock::now() >= end) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(10);
}

QString MessageText(QWidget* w)
{
    auto* box = qobject_cast<QMessageBox*>(w);
    return box ? box->text() : QString();
}

void ClickMessageButton(QWidget* w, int standardButton)
{
    auto* box = qobject_cast<QMessageBox*>(w);
    // ASSERT_NE leaves only this void helper, so the calling test goes on after a failure.
    ASSERT_NE(box, nullptr);
    QAbstractButton* button = box->button(static_cast<QMessageBox::StandardButton>(standardButton));
    ASSERT_NE(button, nullptr);
    button->click();
}

} // namespace morv::downloader::test
