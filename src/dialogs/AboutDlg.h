// The about dialog: a 492 x 312 borderless dialog over its background picture, with the
// program's logo, its version as built, and a close button at the top right. It drags
// from any point but the right-most 50 pixels.
#pragma once

#include "BorderlessDlg.h"

class QLabel;

class CAboutDlg : public CBorderlessDlg {
    Q_OBJECT
public:
    enum { IDC_CLOSE = 1, IDC_LINE1 = 1023, IDC_VERSION = 1024 };

    explicit CAboutDlg(QWidget* parent = nullptr);

    // The version line shown (static 1024).
    static QString VersionText();
    QLabel* VersionLabel() const { return m_pVersion; }
    CBitmapButton* CloseButton() const { return m_pClose; }

protected:
    bool InDragArea(const QPoint& pos) const override;
    void paintEvent(QPaintEvent* e) override;

private:
    QPixmap m_background;
    CBitmapButton* m_pClose;
    QLabel* m_pLogo;
    QLabel* m_pLine1;
    QLabel* m_pVersion;
};
