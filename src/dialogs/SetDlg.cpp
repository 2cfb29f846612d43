/*
 * Lets the person choose the video size, bitrate, frame rate and hardware or software encoding,
 * stored in the Config section of an ini file. The fields are filled from the file only after the
 * first show, when a timer fires and LoadSettings reads it. The Save button works as a toggle:
 * saving writes the file, disables every field and relabels the button, and a later click on it
 * enables the three lists again. Which action a click takes depends only on the button's current
 * text.
 */
#include "SetDlg.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>

#include "MsgDlg.h"
#include "QvCommon.h"
#include "QvIniFile.h"

namespace {

constexpr QSize kSetSize(360, 292);
const QColor kTitleColor(16, 52, 254);
const char* const kSection = "Config";
// OnSave compares the button's text with kEditAgainLabel to tell which of its two actions a click
// takes, so the two labels must stay different.
const QString kSaveLabel = QStringLiteral("保存");
const QString kEditAgainLabel = QStringLiteral("点击修改");

// Size texts and the width and height each one writes.
struct TransSize {
    const char* text;
    int width;
    int height;
};
constexpr TransSize kTransSizes[] = {
    {"1280x720", 1280, 720}, {"1366x768", 1366, 768}, {"1600x900", 1600, 900}, {"1920x1080", 1920, 1080}};

QStringList SizeTexts() {
    QStringList list;
    for (const TransSize& s : kTransSizes) list << QString::fromLatin1(s.text);
    return list;
}

// Converts to a QString, as UTF-8, whatever QvGetSettingsPath returns when given a zeroed
// 260-character buffer.
QString SettingsPath() {
    char path[260] = {0};
    return QString::fromUtf8(QvGetSettingsPath(path));
}

}  // namespace

// Uses the program's settings file; the other constructor lets a caller name any file.
CSetDlg::CSetDlg(QWidget* parent) : CSetDlg(parent, SettingsPath()) {}

CSetDlg::CSetDlg(QWidget* parent, QString settingsPath)
    : CBorderlessDlg(parent),
      m_settingsPath(std::move(settingsPath)),
      m_sizes(SizeTexts()),
      m_bitrates({"1000", "2000", "3000", "4000", "5000", "6000"}),
      m_frameRates({"5", "10", "15", "20", "25", "30"}) {
    setObjectName(QStringLiteral("CSetDlg"));
    setFixedSize(kSetSize);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);

    m_pTitle = new QLabel(QStringLiteral("设置"), this);
    m_pTitle->setFont(QvDialogFont(16));
    m_pTitle->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    m_pTitle->setGeometry(16, 0, 120, kTitleBand);

    m_pClose = new CBitmapButton(this);
    m_pClose->setObjectName(QStringLiteral("btnClose"));
    m_pClose->SetBitmap(QvResPixmap(171));
    m_pClose->setGeometry(QRect(QPoint(width() - 36, 6), m_pClose->sizeHint()));
    connect(m_pClose, &QAbstractButton::clicked, this, &QDialog::reject);

    const char* labels[] = {"分辨率：", "码率：", "帧率：", "编码："};
    for (int i = 0; i < 4; ++i) {
        auto* label = new QLabel(QString::fromUtf8(labels[i]), this);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setStyleSheet(QStringLiteral("color: black; background: transparent;"));
        // The four labels stand on rows at y 72, 110, 148 and 186; the lists take the first three
        // rows and the two radio buttons the fourth.
        label->setGeometry(36, 72 + 38 * i, 84, 28);
    }
    auto makeList = [this](int row, const char* name) {
        auto* list = new QComboBox(this);
        list->setObjectName(QString::fromLatin1(name));
        list->setGeometry(130, 72 + 38 * row, 190, 28);
        return list;
    };
    m_pSize = makeList(0, "size");
    m_pBitrate = makeList(1, "bitrate");
    m_pFrameRate = makeList(2, "framerate");

    m_pHw = new QRadioButton(QStringLiteral("硬编码"), this);
    m_pSw = new QRadioButton(QStringLiteral("软编码"), this);
    m_pHw->setGeometry(130, 186, 90, 28);
    m_pSw->setGeometry(226, 186, 90, 28);
    auto* group = new QButtonGroup(this);
    group->addButton(m_pHw, 1);
    group->addButton(m_pSw, 0);
    // The group's ids are the values written as HWEnable: 1 for hardware, 0 for software.
    connect(group, &QButtonGroup::idClicked, this, [this](int id) { m_nEncode = id; });

    m_pSave = new QPushButton(kSaveLabel, this);
    m_pSave->setObjectName(QStringLiteral("save"));
    // Not auto-default, so the button does not become the dialog's default while it has the focus.
    m_pSave->setAutoDefault(false);
    // Centred: at the fixed width of 360 this gives x = 125.
    m_pSave->setGeometry((width() - 110) / 2, 238, 110, 34);
    connect(m_pSave, &QPushButton::clicked, this, &CSetDlg::OnSave);

    m_loadTimer.setInterval(kLoadTimerMs);
    connect(&m_loadTimer, &QTimer::timeout, this, [this] { OnTimer(kLoadTimerId); });

    CenterOnScreen();
}

void CSetDlg::showEvent(QShowEvent* e) {
    if (!m_bOpened) {  // opening: the fields show the file's values a moment later
        m_bOpened = true;
        m_loadTimer.start();
    }
    CBorderlessDlg::showEvent(e);
}

void CSetDlg::OnTimer(int id) {
    // Stopping the timer makes this a single load after the first show.
    if (id != kLoadTimerId) return;
    m_loadTimer.stop();
    LoadSettings();
}

void CSetDlg::SetEncodeChoice(int choice) {
    m_nEncode = choice;
    (choice == 1 ? m_pHw : m_pSw)->setChecked(true);
}

void CSetDlg::LoadSettings() {
    const QByteArray path = m_settingsPath.toUtf8();
    CQvIniFile ini;
    QvIniLoad(&ini, path.constData());  // a missing file reads as all keys missing

    // Missing, the key reads as 1 (hardware); any value other than 1 means software.
    SetEncodeChoice(QvGetProfileInt(&ini, kSection, "HWEnable", 1) == 1 ? 1 : 0);

    char bitrate[64] = {0};
    QvGetProfileString(&ini, kSection, "VideoBitrate", bitrate, sizeof(bitrate));
    m_pBitrate->clear();
    m_pBitrate->addItems(m_bitrates);
    // A bitrate missing from the list gives indexOf -1, which is raised to 0, so "1000" is chosen.
    m_pBitrate->setCurrentIndex(std::max<int>(m_bitrates.indexOf(QString::fromUtf8(bitrate)), 0));

    m_pFrameRate->clear();
    // Only the last frame rate, "30", is offered, whatever the file holds.
    m_pFrameRate->addItem(m_frameRates.last());
    m_pFrameRate->setCurrentIndex(0);

    // The last size that contains the width text (so a missing width picks the last size).
    char width[64] = {0};
    QvGetProfileString(&ini, kSection, "VideoTransWidth", width, sizeof(width));
    const QString widthText = QString::fromUtf8(width);
    m_pSize->clear();
    m_pSize->addItems(m_sizes);
    // For the stored width "1366", only "1366x768" contains it, so sel ends at 1; an empty text is
    // contained in every size, so sel ends at 3.
    int sel = 0;
    for (int i = 0; i < m_sizes.size(); ++i)
        if (m_sizes[i].contains(widthText)) sel = i;
    m_pSize->setCurrentIndex(sel);
}

void CSetDlg::SaveSettings() {
    const QByteArray path = m_settingsPath.toUtf8();
    CQvIniFile ini;
    // The file is read first, so keys this dialog does not write keep their values when it is
    // saved again.
    QvIniLoad(&ini, path.constData());
    const QByteArray size = m_pSize->currentText().toUtf8();
    const QByteArray bitrate = m_pBitrate->currentText().toUtf8();
    const QByteArray frameRate = m_pFrameRate->currentText().toUtf8();
    // Width and height are written only when the chosen text matches a table entry exactly.
    for (const TransSize& s : kTransSizes) {
        if (size == s.text) {
            QvWriteProfileInt(&ini, kSection, "VideoTransWidth", s.width);
            QvWriteProfileInt(&ini, kSection, "VideoTransHeight", s.height);
        }
    }
    QvWriteProfileInt(&ini, kSection, "HWEnable", m_nEncode);
    QvWriteProfileString(&ini, kSection, "VideoBitrate", bitrate.constData());
    QvWriteProfileString(&ini, kSection, "ViceFrameRate", frameRate.constData());
    QvIniSave(path.constData(), &ini);
}

void CSetDlg::OnSave() {
    if (m_pSave->text() == kEditAgainLabel) {
        // A null state pointer skips this check; a positive state refuses editing with a notice
        // and leaves the fields disabled.
        if (m_pConnectState && *m_pConnectState > 0) {
            ShowMsgBox("连接状态，无法修改参数！", "提示", 0);
            return;
        }
        // Only the three lists are enabled again; the two radio buttons stay disabled.
        for (QWidget* w : std::initializer_list<QWidget*>{m_pSize, m_pBitrate, m_pFrameRate}) w->setEnabled(true);
        m_pHw->setEnabled(false);
        m_pSw->setEnabled(false);
        m_pSave->setText(kSaveLabel);
        return;
    }
    for (QWidget* w : std::initializer_list<QWidget*>{m_pSize, m_pBitrate, m_pFrameRate, m_pHw, m_pSw})
        w->setEnabled(false);
    SaveSettings();
    m_pSave->setText(kEditAgainLabel);
    ShowMsgBox("保存成功! 重启应用后设置生效!", "提示", 0);
}

bool CSetDlg::InDragArea(const QPoint& pos) const {
    // The top kTitleBand rows drag the dialog, except their right-most kTitleBand pixels.
    return pos.y() >= 0 && pos.y() < kTitleBand && pos.x() >= 0 && pos.x() < width() - kTitleBand;
}

void CSetDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(rect(), Qt::white);
    p.fillRect(0, 0, w, kTitleBand, kTitleColor);  // title band
    p.fillRect(0, 0, 2, h, kTitleColor);           // left border
    p.fillRect(w - 3, 0, 3, h, kTitleColor);       // right border
    p.fillRect(0, h - 3, w, 3, kTitleColor);       // bottom border
    // The frame around the fields.
    p.setPen(QColor(200, 200, 200));
    // At 360 x 292 the frame spans x 20 to 339 and y 58 to 224, around the rows that end at y 214
    // and above the Save button at y 238.
    p.drawRect(20, 58, w - 41, 166);
}
