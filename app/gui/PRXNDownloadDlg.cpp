/*
 * The program's main window: a frameless, skinned window whose outline comes from a mask bitmap.
 * The constructor builds every control and files it under its id in m_controls. OnInitDialog then
 * places and styles the controls through the kLayout and kSkins tables, so it needs CreateControls
 * to have run first. The public setters and the modal helpers are how callers update and question
 * the window. A close only hides or minimises the window; the menu's exit emits exitRequested, and
 * only EndProgram lets a close through and ends the event loop.
 */
#include "app/gui/PRXNDownloadDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QWindow>

#include <glog/logging.h>

#include "app/gui/CDlgDownloadShow.h"
#include "app/gui/CDlgSavePathCheck.h"
#include "app/gui/CmvInformation.h"
#include "app/gui/CmvSettings.h"
#include "app/gui/Desktop.h"
#include "app/gui/MessageBox.h"
#include "app/gui/TrayIcon.h"
#include "res/ResourceNames.h"
#include "skin/CProgressCtrlST.h"
#include "skin/CSkinEdit.h"
#include "skin/CxSkinButton.h"
#include "skin/SkinBitmap.h"

namespace morv::downloader {

namespace {

// Ids passed to the skin loader and to IconResource; their images are not described here.
constexpr unsigned kSkinBitmap = 150;
constexpr unsigned kMaskBitmap = 208;
constexpr unsigned kPictureBitmap = 218;
constexpr unsigned kProgressBitmap = 242;
constexpr unsigned kIcon = 147;

// A control's id and its rectangle in window pixels, applied with setGeometry.
struct Place {
    int id;
    QRect rect;
};

// Where the controls go, in the order in which they are moved.
const Place kLayout[] = {
    {VUviz_OrArivodirOdi::IDC_START, QRect(515, 359, 103, 34)},
    {VUviz_OrArivodirOdi::IDC_BROWSE, QRect(515, 318, 103, 34)},
    {VUviz_OrArivodirOdi::IDC_WEBSITE, QRect(78, 70, 43, 70)},
    {VUviz_OrArivodirOdi::IDC_MENU, QRect(555, 21, 34, 40)},
    {VUviz_OrArivodirOdi::IDC_HIDE1, QRect(589, 62, 36, 37)},
    {VUviz_OrArivodirOdi::IDC_HIDE2, QRect(629, 32, 38, 42)},
    {VUviz_OrArivodirOdi::IDC_PICTURE, QRect(21, 87, 558, 208)},
    {VUviz_OrArivodirOdi::IDC_PROGRESS_LABEL, QRect(97, 370, 75, 17)},
    {VUviz_OrArivodirOdi::IDC_PATH_LABEL, QRect(97, 330, 75, 17)},
    {VUviz_OrArivodirOdi::IDC_STATUS, QRect(84, 293, 499, 16)},
    {VUviz_OrArivodirOdi::IDC_PATH, QRect(196, 330, 279, 19)},
    {VUviz_OrArivodirOdi::IDC_PROGRESS, QRect(186, 367, 293, 19)},
    {VUviz_OrArivodirOdi::IDC_UNUSED, QRect(120, 46, 92, 36)},
};

// A button's bitmap ids, passed to SetSkinBitmaps in this order: normal, pressed, hovered,
// disabled, mask.
struct Skin {
    int id;
    unsigned normal, down, over, disabled, mask;
};

// The buttons' bitmaps, in the order in which they are skinned.
const Skin kSkins[] = {
    {VUviz_OrArivodirOdi::IDC_MENU, 209, 209, 211, 209, 241},
    {VUviz_OrArivodirOdi::IDC_HIDE1, 160, 160, 159, 160, 170},
    {VUviz_OrArivodirOdi::IDC_HIDE2, 163, 163, 162, 163, 240},
    {VUviz_OrArivodirOdi::IDC_START, 165, 165, 164, 213, 171},
    {VUviz_OrArivodirOdi::IDC_BROWSE, 205, 205, 204, 214, 229},
    {VUviz_OrArivodirOdi::IDC_WEBSITE, 228, 228, 230, 228, 227},
    // Its bitmaps do not exist; the button is never shown.
    {VUviz_OrArivodirOdi::IDC_UNUSED, 226, 226, 233, 226, 227},
};

// The menu button opens the menu this far left of and below the cursor.
const QPoint kMenuOffset(-13, 14);

// Fonts of the window. The template's font is 9 points, 12 pixels at 96 dpi; "宋体" is looked
// for first and a Chinese face stands in where it is missing.
QFont SongFont(int pixelSize, bool bold)
{
    // The families are tried in order, so a machine without 宋体 falls back to the next one it has.
    QFont font;
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("WenQuanYi Micro Hei"),
                      QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// "Arial", a cell height of 14 pixels: 12 pixels for the letters themselves.
QFont ArialFont()
{
    // The same fallback as SongFont, from Arial to the next face the machine has.
    QFont font;
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    return font;
}

// QLabel draws its text in the WindowText role, so that is the colour changed.
void SetTextColor(QWidget* w, QRgb rgb)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, QColor(rgb));
    w->setPalette(pal);
}

// A static text drawn over the skin: no background of its own, and the mouse passes through to
// the window, so a drag on it moves the window.
QLabel* StaticText(QWidget* parent, const char* name)
{
    // The parent owns the label and deletes it with the window.
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setAutoFillBackground(false);
    return label;
}

} // namespace

// Controls are made here so that m_controls is complete before OnInitDialog looks them up. The
// window has no frame, so its edge is drawn only by the skin and the mask.
VUviz_OrArivodirOdi::VUviz_OrArivodirOdi(WindowServices services, QWidget* parent)
    : CDialogSK(102, parent), m_services(std::move(services))
{
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    m_hIcon = QIcon(knbt::IconResource(kIcon));
    CreateControls();
}

VUviz_OrArivodirOdi::~VUviz_OrArivodirOdi() = default;

void VUviz_OrArivodirOdi::CreateControls()
{
    using knbt::CxSkinButton;
    // Every button goes into m_controls under its id. Later lookups static_cast by id, so an id
    // must keep the kind of widget inserted here.
    auto button = [this](int id, const char* name) {
        auto* b = new CxSkinButton(CxSkinButton::PushButton, this);
        b->setObjectName(QLatin1String(name));
        m_controls.insert(id, b);
        return b;
    };
    // Only Start and Browse are kept as members, for SetStartEnabled and SetBrowseEnabled; the
    // other buttons are reached through m_controls.
    m_start = button(IDC_START, "start");
    m_browse = button(IDC_BROWSE, "browse");
    button(IDC_HIDE1, "hide1");
    button(IDC_HIDE2, "hide2");
    button(IDC_MENU, "menu");
    button(IDC_WEBSITE, "website");
    button(IDC_UNUSED, "unused");

    m_progress = new knbt::CProgressCtrlST(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_controls.insert(IDC_PROGRESS, m_progress);
    m_status = StaticText(this, "status");
    m_controls.insert(IDC_STATUS, m_status);
    m_path = StaticText(this, "path");
    m_controls.insert(IDC_PATH, m_path);
    m_controls.insert(IDC_PROGRESS_LABEL, StaticText(this, "progressLabel"));
    m_controls.insert(IDC_PATH_LABEL, StaticText(this, "pathLabel"));
    QLabel* picture = StaticText(this, "picture");
    // Placeholder text; OnInitDialog gives the label the picture bitmap and then hides it.
    picture->setText(QStringLiteral("Static"));
    m_controls.insert(IDC_PICTURE, picture);
    m_textBox = new knbt::CSkinEdit(this);
    m_textBox->setObjectName(QStringLiteral("textBox"));
    m_controls.insert(IDC_TEXTBOX, m_textBox);

    connect(m_start, &CxSkinButton::clicked, this, &VUviz_OrArivodirOdi::startClicked);
    connect(m_browse, &CxSkinButton::clicked, this, &VUviz_OrArivodirOdi::browseClicked);
    // Both hide buttons do the same thing: hide the window, or minimise it when there is no tray
    // icon.
    for (int id : {IDC_HIDE1, IDC_HIDE2})
        connect(static_cast<CxSkinButton*>(m_controls[id]), &CxSkinButton::clicked, this,
                &VUviz_OrArivodirOdi::HideWindow);
    connect(static_cast<CxSkinButton*>(m_controls[IDC_MENU]), &CxSkinButton::clicked, this,
            &VUviz_OrArivodirOdi::OnMenuButton);
    // Without a desktop service the website button does nothing.
    connect(static_cast<CxSkinButton*>(m_controls[IDC_WEBSITE]), &CxSkinButton::clicked, this, [this] {
        if (m_services.desktop) m_services.desktop->OpenUrl(m_services.websiteUrl);
    });

    // The tray menu.
    m_menu = new QMenu(this);
    // The demo driver quits by triggering the menu's last action, so 退出 has to stay last.
    connect(m_menu->addAction(QStringLiteral("设置")), &QAction::triggered, this, &VUviz_OrArivodirOdi::OnMenuSettings);
    connect(m_menu->addAction(QStringLiteral("下载信息")), &QAction::triggered, this,
            &VUviz_OrArivodirOdi::OnMenuDownloadInfo);
    connect(m_menu->addAction(QStringLiteral("反馈建议")), &QAction::triggered, this,
            &VUviz_OrArivodirOdi::OnMenuFeedback);
    m_menu->addSeparator();
    // The window does not end the program itself; it emits exitRequested for whoever owns it.
    connect(m_menu->addAction(QStringLiteral("退出")), &QAction::triggered, this, &VUviz_OrArivodirOdi::exitRequested);

    // The tray's restore request brings the window back from hidden or minimised.
    if (m_services.tray)
        connect(m_services.tray, &TrayIcon::restoreRequested, this, &VUviz_OrArivodirOdi::RestoreWindow);
}

bool VUviz_OrArivodirOdi::OnInitDialog()
{
    CDialogSK::OnInitDialog();

    // These controls are placed with the others, but the user never sees them.
    m_controls[IDC_UNUSED]->hide();
    m_textBox->hide();

    // The bar runs from 0 to 100 and starts empty, with "0%" as its text.
    m_progress->SetBitmap(kProgressBitmap, true);
    m_progress->SetRange(0, 100);
    m_progress->SetPos(0);
    m_progress->SetText(QStringLiteral("%1%").arg(0));

    setWindowTitle(m_services.productTitle + QStringLiteral("downloader"));
    setWindowIcon(m_hIcon);
    // The size is fixed before the mask is made, so width() and height() give the mask its full
    // size.
    setFixedSize(kWidth, kHeight);

    for (const Place& p : kLayout) {
        m_controls[p.id]->setGeometry(p.rect);
        // The picture is positioned and then hidden; its image is set further down but it stays
        // hidden.
        if (p.id == IDC_PICTURE) m_controls[p.id]->hide();
    }

    // These ids hold the QLabels that StaticText made in CreateControls.
    auto* pathLabel = static_cast<QLabel*>(m_controls[IDC_PATH_LABEL]);
    auto* progressLabel = static_cast<QLabel*>(m_controls[IDC_PROGRESS_LABEL]);
    pathLabel->setText(QStringLiteral("保存路径:"));
    progressLabel->setText(QStringLiteral("下载进度:"));
    for (QLabel* label : {pathLabel, progressLabel}) {
        label->setFont(SongFont(12, true));
        SetTextColor(label, kLabelColor);
    }
    m_textBox->setFont(SongFont(16, false));
    for (QLabel* label : {m_status, m_path}) {
        label->setFont(ArialFont());
        SetTextColor(label, kStatusColor);
    }

    // Each table row skins one button. A bitmap that does not exist only matters for IDC_UNUSED,
    // which stays hidden.
    for (const Skin& s : kSkins)
        static_cast<knbt::CxSkinButton*>(m_controls[s.id])
            ->SetSkinBitmaps(s.normal, s.down, s.over, s.disabled, 0, s.mask, knbt::CxSkinButton::DrawStretch, 0, 0);

    auto* picture = static_cast<QLabel*>(m_controls[IDC_PICTURE]);
    const QImage pictureBitmap = knbt::LoadSkinBitmap(kPictureBitmap);
    picture->setPixmap(QPixmap::fromImage(pictureBitmap));
    // resize keeps the position from kLayout but takes the bitmap's size instead of the layout's.
    picture->resize(pictureBitmap.size());

    m_skin = knbt::LoadSkinBitmap(kSkinBitmap);
    // The window keeps the region in m_rgnWindow and also applies it as its mask, which clips both
    // drawing and mouse input.
    m_rgnWindow = CreateSkinRegion(knbt::LoadSkinBitmap(kMaskBitmap), width(), height());
    setMask(m_rgnWindow);

    // The icon is only added where a tray exists; HasTray later checks whether it actually went
    // in.
    if (m_services.tray && m_services.tray->IsAvailable())
        m_services.tray->Add(m_hIcon, m_services.productTitle + QStringLiteral(" DownLoader"), m_menu);

    // What may end the program runs once the window's event loop runs.
    QTimer::singleShot(0, this, &VUviz_OrArivodirOdi::initialised);
    return true;
}

// Starts from the whole window and cuts out every pure white pixel of the mask (255, 255, 255).
// Each row is scanned in runs, so a row reading white, white, black, white cuts out (0, y, 2, 1)
// and (3, y, 1, 1). A null mask keeps the whole rectangle, and parts of the window outside a
// smaller mask stay in.
QRegion VUviz_OrArivodirOdi::CreateSkinRegion(const QImage& mask, int w, int h)
{
    QRegion region(0, 0, w, h);
    if (mask.isNull()) return region;
    // RGB32 makes every scan line readable as QRgb values, with alpha ignored.
    const QImage image = mask.convertToFormat(QImage::Format_RGB32);
    const int rows = std::min(h, image.height());
    const int cols = std::min(w, image.width());
    QRegion cut;
    for (int y = 0; y < rows; ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int x = 0;
        while (x < cols) {
            if (qRed(line[x]) != 255 || qGreen(line[x]) != 255 || qBlue(line[x]) != 255) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < cols && qRed(line[x]) == 255 && qGreen(line[x]) == 255 && qBlue(line[x]) == 255) ++x;
            cut += QRect(start, y, x - start, 1);
        }
    }
    return region.subtracted(cut);
}

void VUviz_OrArivodirOdi::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Only the skin is painted; with no skin loaded the window gets no background.
    if (!m_skin.isNull()) painter.drawImage(0, 0, m_skin);
}

bool VUviz_OrArivodirOdi::HasTray() const
{
    // The icon must be available and actually added; a tray that exists but failed to add counts
    // as none.
    return m_services.tray && m_services.tray->IsAvailable() && m_services.tray->IsAdded();
}

void VUviz_OrArivodirOdi::HideWindow()
{
    // Without a tray icon a hidden window could never come back: it is minimised instead.
    if (HasTray())
        hide();
    else if (!isMinimized())
        showMinimized();
}

void VUviz_OrArivodirOdi::RestoreWindow()
{
    // showNormal both shows a hidden window and restores a minimised one.
    showNormal();
    raise();
    activateWindow();
}

void VUviz_OrArivodirOdi::BringToFront()
{
    RestoreWindow();
    // The window is blocked while a modal dialog is open: raised above that dialog, it would
    // hide the only window that takes clicks.
    QWidget* modal = QApplication::activeModalWidget();
    // With no modal dialog open, or with this window as the modal one, there is nothing to raise
    // above it.
    if (modal == nullptr || modal == this) return;
    modal->raise();
    modal->activateWindow();
}

void VUviz_OrArivodirOdi::ShowMenuAt(const QPoint& globalPos)
{
    // Raised first so that the menu opens over a window the user can see.
    raise();
    m_menu->popup(globalPos);
}

void VUviz_OrArivodirOdi::OnMenuButton()
{
    ShowMenuAt(QCursor::pos() + kMenuOffset);
}

void VUviz_OrArivodirOdi::OnMenuSettings()
{
    // Without a settings store the menu item does nothing.
    if (!m_services.settings) return;
    CmvSettings dialog(*m_services.settings, this);
    dialog.exec();
}

void VUviz_OrArivodirOdi::OnMenuDownloadInfo()
{
    CmvInformation dialog(m_services.infoTable, this);
    dialog.exec();
}

void VUviz_OrArivodirOdi::OnMenuFeedback()
{
    if (m_services.desktop) m_services.desktop->OpenUrl(m_services.feedbackUrl);
}

void VUviz_OrArivodirOdi::keyPressEvent(QKeyEvent* event)
{
    // Neither Enter nor Esc closes the window.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    // Swallowed here so that the base class never sees Enter or Esc.
    case Qt::Key_Escape: event->accept(); return;
    default: CDialogSK::keyPressEvent(event);
    }
}

void VUviz_OrArivodirOdi::closeEvent(QCloseEvent* event)
{
    // Only EndProgram sets m_ending, so every other close goes to HideWindow.
    if (m_ending) {
        event->accept();
        return;
    }
    // A close request only hides the window; the menu's exit ends the program.
    event->ignore();
    HideWindow();
}

void VUviz_OrArivodirOdi::changeEvent(QEvent* event)
{
    CDialogSK::changeEvent(event);
    // Deferred until the state change has settled. The check runs again in case the window was
    // restored in the meantime.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && HasTray())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized()) hide();
        });
}

void VUviz_OrArivodirOdi::SetStatusText(const QString& text)
{
    m_status->setText(text);
}

void VUviz_OrArivodirOdi::SetStartEnabled(bool enabled)
{
    m_start->setEnabled(enabled);
}

void VUviz_OrArivodirOdi::SetBrowseEnabled(bool enabled)
{
    m_browse->setEnabled(enabled);
}

void VUviz_OrArivodirOdi::SetProgress(int position, const QString& text)
{
    m_progress->SetPos(position);
    m_progress->SetText(text);
    // repaint draws the bar at once instead of waiting for the event loop.
    m_progress->repaint();
}

void VUviz_OrArivodirOdi::SetSavePath(const QString& path)
{
    m_path->setText(path);
}

void VUviz_OrArivodirOdi::ShowMessage(const QString& text, const QString& caption)
{
    // A hidden window is not used as the parent, so the box shows on its own.
    ShowMessageBox(isVisible() ? this : nullptr, QMessageBox::Information, caption, text);
}

bool VUviz_OrArivodirOdi::ConfirmSavePath(const QString& saveFolder)
{
    CDlgSavePathCheck dialog(&saveFolder, nullptr);
    // Any result other than Rejected counts as confirmed.
    return dialog.exec() != QDialog::Rejected;
}

QString VUviz_OrArivodirOdi::ChooseFolder()
{
    // Gives an empty string if the user cancels.
    return QFileDialog::getExistingDirectory(this, QStringLiteral("Please choose the directory: "));
}

bool VUviz_OrArivodirOdi::ConfirmQuitUnfinished()
{
    // No is the default, so Enter and Esc both answer No.
    const auto answer =
        ShowMessageBox(isVisible() ? this : nullptr, QMessageBox::Question, QStringLiteral("提示"),
                       QStringLiteral("下载尚未完成，如果现在退出下次开启后将会继续上次下载，确定退出?"),
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void VUviz_OrArivodirOdi::ShowResult(const DownloadFileList& files, KNBT_DOWNLOADER handle)
{
    // Without a desktop service no result dialog is shown.
    if (!m_services.desktop) return;
    auto report = m_services.report;
    // The report callback is captured by copy. It is called with 9 and the handle whenever the
    // dialog invokes its callback, and not at all if it is empty.
    CDlgDownloadShow dialog(&files, *m_services.desktop, [report, handle] {
        if (report) report(9, handle);
    });
    dialog.exec();
}

void VUviz_OrArivodirOdi::HideForQuit()
{
    hide();
    // The tray icon is removed as well, so nothing is left to restore the window from.
    if (m_services.tray) m_services.tray->Remove();
}

void VUviz_OrArivodirOdi::EndProgram(int exitCode)
{
    // Set first, so that a close event arriving while the program ends is accepted instead of
    // hiding the window.
    m_ending = true;
    done(exitCode);
    // Ends the application's event loop with the same code the dialog ends with.
    QCoreApplication::exit(exitCode);
}

} // namespace morv::downloader
