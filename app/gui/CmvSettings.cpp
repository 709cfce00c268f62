/*
 * Builds the settings dialog and moves values between its controls and a SettingsHost.
 * OnInitDialog loads the host's current values. OnOk reads the number boxes, clamps them and
 * writes every setting back through the host. OnRestoreDefaults resets both the controls and the
 * host's stored settings at once. Each limit switch enables or disables its own edit box and spin
 * button, and Enter is swallowed so that no button fires from the keyboard.
 */
#include "app/gui/CmvSettings.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <algorithm>

#include "app/gui/DialogUnits.h"
#include "app/gui/MessageBox.h"
#include "app/gui/SettingsHost.h"
#include "app/gui/SpinButton.h"

namespace morv::downloader {

namespace {

// Digits only, at most `digits` of them typed; a longer stored value is still shown whole.
QLineEdit* NumberBox(QWidget* parent, int digits, QRect place)
{
    auto* edit = new QLineEdit(parent);
    // The pattern only limits what the user types; setText can still put in a longer value.
    edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(digits)), edit));
    edit->setGeometry(place);
    return edit;
}

QLabel* Label(QWidget* parent, const QString& text, QRect place)
{
    auto* label = new QLabel(text, parent);
    label->setGeometry(place);
    return label;
}

QCheckBox* Switch(QWidget* parent, const QString& text, QRect place)
{
    auto* box = new QCheckBox(text, parent);
    box->setGeometry(place);
    return box;
}

QPushButton* Button(QWidget* parent, QRect place)
{
    auto* button = new QPushButton(parent);
    // No button reacts to Enter.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setGeometry(place);
    return button;
}

// The integer a number box holds, as a 32-bit signed number.
bool ReadInteger(const QLineEdit* edit, int& value)
{
    bool ok = false;
    // Leading and trailing spaces are ignored. An empty box, or a number outside the int range,
    // fails and leaves `value` unchanged.
    const int v = edit->text().trimmed().toInt(&ok);
    if (ok) value = v;
    return ok;
}

} // namespace

CmvSettings::CmvSettings(SettingsHost& host, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_host(host)
{
    setFixedSize(DialogSize(210, 132));
    UseDialogFont(this);

    auto* network = new QGroupBox(QStringLiteral("网络设置"), this);
    network->setGeometry(DialogRect(6, 5, 197, 50));
    auto* other = new QGroupBox(QStringLiteral("其它设置"), this);
    other->setGeometry(DialogRect(6, 58, 195, 48));

    m_upSwitch = Switch(this, QString(), DialogRect(12, 20, 8, 8));
    Label(this, QStringLiteral("上传速度"), DialogRect(22, 20, 33, 8));
    m_upEdit = NumberBox(this, 4, DialogRect(57, 18, 80, 12));
    m_upSpin = new SpinButton(this);
    m_upSpin->setGeometry(DialogRect(135, 17, 11, 14));
    m_upSpin->SetBuddy(m_upEdit);
    // The unit texts reach to the dialog's edge: this system's fonts are wider than the
    // templates' own.
    Label(this, QStringLiteral("KB/S  (1-4096)"), DialogRect(143, 20, 66, 8));

    m_downSwitch = Switch(this, QString(), DialogRect(12, 39, 8, 8));
    Label(this, QStringLiteral("下载速度"), DialogRect(22, 39, 33, 8));
    m_downEdit = NumberBox(this, 6, DialogRect(57, 38, 80, 12));
    m_downSpin = new SpinButton(this);
    m_downSpin->setGeometry(DialogRect(136, 37, 11, 14));
    m_downSpin->SetBuddy(m_downEdit);
    Label(this, QStringLiteral("KB/S  (1-131072)"), DialogRect(143, 41, 66, 8));

    m_powerOff = Switch(this, QString(), DialogRect(20, 74, 8, 8));
    Label(this, QStringLiteral("下载完毕自动关机"), DialogRect(31, 73, 65, 8));
    m_feedback = Switch(this, QString(), DialogRect(20, 86, 79, 10));

    m_restore = Button(this, DialogRect(18, 112, 49, 15));
    m_ok = Button(this, DialogRect(80, 112, 49, 15));
    m_cancel = Button(this, DialogRect(142, 113, 49, 14));

    // The labels stand beside their switches: a click on one must reach the switch, so the
    // switches come last in the stacking order.
    for (QCheckBox* box : {m_upSwitch, m_downSwitch, m_powerOff, m_feedback}) box->raise();

    // clicked fires only on user clicks, not on setChecked, which is why OnInitDialog and
    // OnRestoreDefaults set the enabled state themselves.
    connect(m_upSwitch, &QCheckBox::clicked, this, [this] {
        m_upEdit->setEnabled(m_upSwitch->isChecked());
        m_upSpin->setEnabled(m_upSwitch->isChecked());
    });
    connect(m_downSwitch, &QCheckBox::clicked, this, [this] {
        m_downEdit->setEnabled(m_downSwitch->isChecked());
        m_downSpin->setEnabled(m_downSwitch->isChecked());
    });
    connect(m_restore, &QPushButton::clicked, this, &CmvSettings::OnRestoreDefaults);
    connect(m_ok, &QPushButton::clicked, this, &CmvSettings::OnOk);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);

    OnInitDialog();
}

void CmvSettings::OnInitDialog()
{
    setWindowTitle(QStringLiteral("设置"));
    m_restore->setText(QStringLiteral("恢复默认"));
    m_ok->setText(QStringLiteral("确定"));
    m_cancel->setText(QStringLiteral("取消"));
    m_feedback->setText(QStringLiteral("开启用户反馈"));

    if (parentWidget()) setWindowIcon(parentWidget()->windowIcon());

    // These defaults are overwritten by the host's values below, except for the feedback switch,
    // which stays unchecked and disabled.
    m_upSwitch->setChecked(false);
    m_downSwitch->setChecked(false);
    m_powerOff->setChecked(false);
    m_upValue = 0;
    m_downValue = 0;
    m_upSpin->SetRange(0, 4096);
    m_downSpin->SetRange(0, 4096);
    m_feedback->setEnabled(false);

    // m_upValue and m_downValue stay 0 here; only the box texts carry the loaded limits until OnOk
    // reads them.
    const SettingsHost::Values s = m_host.CurrentSettings();
    m_upSwitch->setChecked(s.isUploadLimit);
    m_upEdit->setEnabled(s.isUploadLimit);
    m_upSpin->setEnabled(s.isUploadLimit);
    m_upEdit->setText(QString::number(s.uploadLimit));
    m_downSwitch->setChecked(s.isDownLoadLimit);
    m_downEdit->setEnabled(s.isDownLoadLimit);
    m_downSpin->setEnabled(s.isDownLoadLimit);
    m_downEdit->setText(QString::number(s.downLoadLimit));
    m_powerOff->setChecked(s.autoShutdown);
}

void CmvSettings::OnRestoreDefaults()
{
    m_upSwitch->setChecked(false);
    m_downSwitch->setChecked(false);
    m_powerOff->setChecked(false);
    m_upValue = 0;
    m_downValue = 0;
    m_upSpin->SetRange(0, 9999);
    m_downSpin->SetRange(0, 4000);
    for (QWidget* w : {static_cast<QWidget*>(m_upEdit), static_cast<QWidget*>(m_upSpin),
                       static_cast<QWidget*>(m_downEdit), static_cast<QWidget*>(m_downSpin)})
        w->setEnabled(false);
    m_feedback->setChecked(false);
    m_upEdit->setText(QString::number(m_upValue));
    m_downEdit->setText(QString::number(m_downValue));
    // The stored settings are reset immediately, so pressing "取消" afterwards does not bring the
    // old values back.
    m_host.ResetSettings();
}

void CmvSettings::ReadValues()
{
    // The || stops at the first failure: if the upload box is empty, the download box is not read,
    // and m_downValue keeps its last value, which is 0 after OnInitDialog.
    if (!ReadInteger(m_upEdit, m_upValue) || !ReadInteger(m_downEdit, m_downValue)) ShowIntegerMessage();
}

void CmvSettings::OnOk()
{
    // A box without an integer is named to the user, and what was read before it still
    // applies: the steps below run in any case.
    ReadValues();

    const bool up = m_upSwitch->isChecked();
    const bool down = m_downSwitch->isChecked();
    m_host.SetLimitFlags(up, down);
    // Example: with the switch on and 5000 in the box, 4096 is passed; with the switch off, 4096
    // is passed whatever the box holds.
    m_host.SetUploadLimit(up ? static_cast<std::uint32_t>(std::min(m_upValue, kMaxUploadLimit)) : kMaxUploadLimit);
    // Example: with the switch on and 100000 in the box, 65535 is passed.
    m_host.SetDownloadLimit(down ? static_cast<std::uint32_t>(std::min(m_downValue, kMaxDownloadLimit))
                                 : kMaxDownloadLimit);
    m_host.SetAutoShutdown(m_powerOff->isChecked());
    m_host.SetUserReport(m_feedback->isChecked());
    // The dialog closes through reject(), so exec() reports Rejected even after the settings were
    // applied.
    reject();
}

void CmvSettings::ShowIntegerMessage()
{
    ShowMessageBox(this, QMessageBox::Warning, windowTitle(), QStringLiteral("Enter an integer."));
}

void CmvSettings::keyPressEvent(QKeyEvent* event)
{
    // Consumed here so that QDialog's own handling never accepts the dialog or presses a button;
    // Esc and all other keys fall through to QDialog.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace morv::downloader
