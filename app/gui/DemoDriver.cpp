// Drives the program through one download for the demo and the end-to-end test, the way a
// user would: it presses Start once the window allows it, confirms the save folder, prints the
// status line whenever it changes, writes a screenshot of each stage, closes the result dialog
// and quits through the menu's exit. It is linked only into the demo build of the program and
// acts only when KNBT_DEMO_SHOTS names the folder for the screenshots.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

#include "app/gui/CDlgDownloadShow.h"
#include "app/gui/CDlgSavePathCheck.h"
#include "app/gui/PRXNDownloadDlg.h"

namespace morv::downloader {

namespace {

class DemoDriver : public QObject {
public:
    explicit DemoDriver(const QString& folder) : QObject(qApp), m_folder(folder)
    {
        QDir().mkpath(m_folder);
        connect(&m_timer, &QTimer::timeout, this, &DemoDriver::Tick);
        m_timer.start(250);
    }

private:
    void Say(const QString& line)
    {
        std::printf("%s\n", line.toLocal8Bit().constData());
        std::fflush(stdout);
    }

    // The widget as it shows: a window cut to an outline keeps only the pixels inside it.
    void Shoot(QWidget* w, const QString& name)
    {
        QImage image = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        if (!w->mask().isEmpty()) {
            QImage cut(image.size(), QImage::Format_ARGB32);
            cut.fill(Qt::transparent);
            QPainter painter(&cut);
            painter.setClipRegion(w->mask());
            painter.drawImage(0, 0, image);
            painter.end();
            image = cut;
        }
        const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
        image.save(path);
        Say(QStringLiteral("screenshot: %1").arg(path));
    }

    // The text between `before` and `after` in `line` (empty when `before` is missing).
    static QString Field(const QString& line, const QString& before, const QString& after)
    {
        const qsizetype start = line.indexOf(before);
        if (start < 0) return {};
        const qsizetype from = start + before.size();
        const qsizetype end = line.indexOf(after, from);
        return line.mid(from, end < 0 ? -1 : end - from);
    }

    // Whether a shown number ("0 B", "0.0 %", "1.5 MB") is above zero.
    static bool NonZero(const QString& shown)
    {
        for (const QChar c : shown)
            if (c >= QLatin1Char('1') && c <= QLatin1Char('9')) return true;
        return false;
    }

    // Waits stretch on loaded machines like the tests' (KNBT_TEST_TIME_SCALE).
    static qint64 ScaledMs(qint64 ms)
    {
        const double scale = qEnvironmentVariable("KNBT_TEST_TIME_SCALE").toDouble();
        return scale > 1.0 ? static_cast<qint64>(static_cast<double>(ms) * scale) : ms;
    }

    VUviz_OrArivodirOdi* Window() const
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<VUviz_OrArivodirOdi*>(w)) return window;
        return nullptr;
    }

    void Tick()
    {
        VUviz_OrArivodirOdi* window = Window();
        if (!window) {
            // A message of a start that ends before the window exists.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box && box != m_handled) {
                m_handled = box;
                HandleMessage(box);
            }
            return;
        }
        if (!window->isVisible()) return;

        auto* status = qobject_cast<QLabel*>(window->ControlById(VUviz_OrArivodirOdi::IDC_STATUS));
        const QString text = status ? status->text() : QString();
        if (text != m_lastStatus) {
            m_lastStatus = text;
            Say(QStringLiteral("status: %1").arg(text));
        }

        if (QWidget* modal = QApplication::activeModalWidget()) {
            HandleModal(window, modal);
            return;
        }
        m_handled = nullptr;

        if (!m_shotStart) {
            m_shotStart = true;
            Shoot(window, QStringLiteral("1-start"));
        }
        QWidget* start = window->ControlById(VUviz_OrArivodirOdi::IDC_START);
        if (!m_pressedStart && start && start->isEnabled()) {
            m_pressedStart = true;
            Shoot(window, QStringLiteral("2-ready"));
            Say(QStringLiteral("pressing Start"));
            // Clicked later, from the event loop: Start opens a modal dialog.
            QTimer::singleShot(0, start, [start] {
                if (auto* b = qobject_cast<QAbstractButton*>(start)) b->click();
            });
        }
        if (!m_shotDownloading && text.startsWith(QStringLiteral("速度"))) {
            // The first progress lines still read 0 B/s and 0.0 %: the picture waits for the
            // transfer to show, but not for ever.
            if (!m_downloadingSince.isValid()) m_downloadingSince.start();
            const bool moving = NonZero(Field(text, QStringLiteral("速度："), QStringLiteral("/s"))) &&
                                NonZero(Field(text, QStringLiteral("百分比："), QStringLiteral(",")));
            if (moving || m_downloadingSince.elapsed() > ScaledMs(20000)) {
                m_shotDownloading = true;
                if (!moving) Say(QStringLiteral("the progress line still shows no transfer"));
                Shoot(window, QStringLiteral("4-downloading"));
            }
        }
        // Without room for the package the run cannot go on: the demo ends and says why.
        if (text.startsWith(QStringLiteral("空间不足"))) m_resultClosed = true;
        if (m_resultClosed && !m_quitting) {
            m_quitting = true;
            Say(QStringLiteral("quitting through the menu"));
            const QList<QAction*> actions = window->TrayMenu()->actions();
            QTimer::singleShot(0, window, [actions] { actions.last()->trigger(); });
        }
    }

    void HandleModal(VUviz_OrArivodirOdi* window, QWidget* modal)
    {
        if (modal == m_handled) return;
        m_handled = modal;
        if (auto* check = qobject_cast<CDlgSavePathCheck*>(modal)) {
            Shoot(check, QStringLiteral("3-save-folder"));
            Say(QStringLiteral("save folder: %1").arg(check->FolderText()));
            QTimer::singleShot(0, check, &QDialog::accept);
        } else if (auto* result = qobject_cast<CDlgDownloadShow*>(modal)) {
            Shoot(window, QStringLiteral("5-complete"));
            Shoot(result, QStringLiteral("6-result"));
            Say(QStringLiteral("result:\n%1").arg(result->ResultBox()->toPlainText()));
            m_resultClosed = true;
            QTimer::singleShot(0, result, &QDialog::reject);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            HandleMessage(box);
        }
    }

    // Says what the box reads and answers it.
    void HandleMessage(QMessageBox* box)
    {
        Shoot(box, QStringLiteral("message-%1").arg(++m_messages));
        Say(QStringLiteral("message: %1").arg(box->text()));
        QStringList buttons;
        for (QAbstractButton* button : box->buttons()) buttons << button->text();
        Say(QStringLiteral("buttons: %1").arg(buttons.join(u' ')));
        // An unexpected question ends in its default answer.
        QTimer::singleShot(0, box, [box] {
            if (box->defaultButton())
                box->defaultButton()->click();
            else
                box->close();
        });
    }

    QString m_folder;
    QTimer m_timer;
    QString m_lastStatus;
    QWidget* m_handled = nullptr;
    bool m_shotStart = false;
    bool m_pressedStart = false;
    bool m_shotDownloading = false;
    QElapsedTimer m_downloadingSince;
    bool m_resultClosed = false;
    bool m_quitting = false;
    int m_messages = 0;
};

} // namespace

} // namespace morv::downloader

static void InstallDemoDriver()
{
    const QString folder = qEnvironmentVariable("KNBT_DEMO_SHOTS");
    if (!folder.isEmpty()) new morv::downloader::DemoDriver(folder);
}

Q_COREAPP_STARTUP_FUNCTION(InstallDemoDriver)
