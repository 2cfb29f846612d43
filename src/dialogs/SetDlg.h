// The settings dialog: transmission size, video bit rate, frame rate and hardware or
// software encoding, read from the settings file about 100 ms after opening and written
// back on save. The values take effect at the next start of the program.
#pragma once

#include <QStringList>
#include <QTimer>

#include "BorderlessDlg.h"

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

class CSetDlg : public CBorderlessDlg {
    Q_OBJECT
public:
    enum {
        IDC_CLOSE = 1008, IDC_SIZE = 1004, IDC_SAVE = 1010, IDC_BITRATE = 1011, IDC_FRAMERATE = 1012,
        IDC_HW = 1020, IDC_SW = 1021, IDC_TITLE = 1022
    };
    static constexpr int kLoadTimerId = 1;     // loads the settings once, after opening
    static constexpr int kLoadTimerMs = 100;
    static constexpr int kTitleBand = 42;      // title band height; its right-most 42 px hold the close button

    // On the settings file of this program (the executable's path with ".ini").
    explicit CSetDlg(QWidget* parent = nullptr);
    // On this settings file.
    CSetDlg(QWidget* parent, QString settingsPath);

    // The main dialog's connection state (0 idle .. 3 casting), read when the fields are to
    // be edited again.
    void SetConnectState(const int* state) { m_pConnectState = state; }

    // Fills the fields from the settings file.
    void LoadSettings();
    // Writes the fields to the settings file (created when missing).
    void SaveSettings();
    // The save button: fields disabled, settings written, the button reads "点击修改", the
    // user told. While it reads "点击修改" it asks to edit again instead: refused with a
    // notice while a connection is up (state above idle), else the three lists are editable
    // (the radios stay disabled) and the button reads "保存".
    void OnSave();
    // A tick of the dialog's timer with this id.
    void OnTimer(int id);

    // 1 hardware, 0 software.
    int EncodeChoice() const { return m_nEncode; }
    bool LoadTimerActive() const { return m_loadTimer.isActive(); }
    QComboBox* SizeList() const { return m_pSize; }
    QComboBox* BitrateList() const { return m_pBitrate; }
    QComboBox* FrameRateList() const { return m_pFrameRate; }
    // The frame rates the dialog knows, 5 to 30; its list holds the last, "30", alone.
    const QStringList& FrameRates() const { return m_frameRates; }
    QRadioButton* HwRadio() const { return m_pHw; }
    QRadioButton* SwRadio() const { return m_pSw; }
    QPushButton* SaveButton() const { return m_pSave; }
    CBitmapButton* CloseButton() const { return m_pClose; }

protected:
    bool InDragArea(const QPoint& pos) const override;
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void SetEncodeChoice(int choice);

    const QString m_settingsPath;
    const QStringList m_sizes;
    const QStringList m_bitrates;
    const QStringList m_frameRates;
    const int* m_pConnectState = nullptr;
    int m_nEncode = 1;
    bool m_bOpened = false;
    QTimer m_loadTimer;
    QComboBox* m_pSize;
    QComboBox* m_pBitrate;
    QComboBox* m_pFrameRate;
    QRadioButton* m_pHw;
    QRadioButton* m_pSw;
    QPushButton* m_pSave;
    CBitmapButton* m_pClose;
    QLabel* m_pTitle;
};
