/*
 * Draws a soft drop shadow for a borderless window and keeps it attached to that window. The free
 * functions form a pure pipeline: ShadowSpansOfRegion reduces the parent's shape to one span per
 * row, CoreRows moves those spans into image coordinates and erodes them, and MakeShadow stamps a
 * round fading kernel along the core's edges, fills the core, then clears what the parent covers.
 * CWndShadow feeds the parent's size and mask into that pipeline in Update and shows the result in
 * an input-transparent tool window. It follows the parent through an event filter and three status
 * bits, and Initialize must succeed once before Create does anything.
 */
#include "WndShadow.h"

#include <QApplication>
#include <QBitmap>
#include <QEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "BorderlessDlg.h"
#include "log4z.h"

// Each channel rounds down: 0xFF8000 at alpha 128 gives 255*128/255 = 128, 128*128/255 = 64 and 0,
// so 0x804000.
uint32_t PremultiplyColor(uint32_t color, int alpha) {
    const uint32_t a = static_cast<uint32_t>(std::clamp(alpha, 0, 255));
    const uint32_t r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
    return (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
}

// Each row starts empty as {w, 0}, and every rectangle touching it widens it to one span holding
// them all, so gaps inside a row are filled: x 0..9 and 20..29 on one row give {0, 30}. QRect's
// right() is inclusive, hence the + 1.
std::vector<ShadowSpan> ShadowSpansOfRegion(const QRegion& region, int w, int h) {
    std::vector<ShadowSpan> spans(std::max(h, 0), ShadowSpan{w, 0});
    for (const QRect& rc : region) {
        const int left = std::max(rc.left(), 0), right = std::min(rc.right() + 1, w);
        if (left >= right) continue;
        for (int y = std::max(rc.top(), 0); y <= rc.bottom() && y < h; ++y) {
            ShadowSpan& s = spans[y];
            if (s.Empty()) {
                s = {left, right};
            } else {
                s.start = std::min(s.start, left);
                s.end = std::max(s.end, right);
            }
        }
    }
    return spans;
}

namespace {

// The spans of the rows [first, first + count) of the image's row space, with an empty
// sentinel row at each end; Row(i) reads image row i.
class SpanRows {
public:
    // Two extra entries make Row(first - 1) and Row(first + count) empty sentinels, so the erosion
    // and the edge pass read neighbours without bounds checks.
    SpanRows(int first, int count, ShadowSpan empty) : m_first(first), m_rows(count + 2, empty) {}
    ShadowSpan& Row(int i) { return m_rows[i - m_first + 1]; }
    int First() const { return m_first; }
    int Count() const { return static_cast<int>(m_rows.size()) - 2; }
    std::vector<ShadowSpan>& Raw() { return m_rows; }

private:
    int m_first;
    std::vector<ShadowSpan> m_rows;
};

// The parent's spans clipped to its width; rows the caller left out are empty.
ShadowSpan ParentRow(const std::vector<ShadowSpan>& spans, int y, int w) {
    if (y < 0 || y >= static_cast<int>(spans.size())) return {w, 0};
    ShadowSpan s{std::max(spans[y].start, 0), std::min(spans[y].end, w)};
    return s.Empty() ? ShadowSpan{w, 0} : s;
}

// The rows the core is computed over: every image row and every parent row (with a
// negative size the parent reaches past the image, and its rows still shape the erosion).
SpanRows CoreRows(const std::vector<ShadowSpan>& parentSpans, int w, int h, const ShadowParams& prm) {
    // Parent row y lands on image row y + s, shifted s columns as well. With s >= 0 the range is
    // exactly the image's rows; with s = -3 and h = 10 it is rows -3..6, while the image has only
    // rows 0..3.
    const int s = prm.size, p = std::max(prm.sharpness, 0);
    const int imageH = h + 2 * s;
    const int first = std::min(0, s), last = std::max(imageH, s + h);
    const ShadowSpan empty{w, 0};
    SpanRows rows(first, last - first, empty);
    for (int y = 0; y < h; ++y) {
        ShadowSpan src = ParentRow(parentSpans, y, w);
        rows.Row(y + s) = src.Empty() ? empty : ShadowSpan{src.start + s, src.end + s};
    }
    // Each pass narrows a row to what it shares with its two neighbours, less a pixel.
    std::vector<ShadowSpan> next = rows.Raw();
    // Only sharpness beyond size erodes. With s = 0 and p = 5 there are five passes, which turn a
    // 100 x 50 parent, span {0, 100} on rows 0..49, into {5, 95} on rows 5..44.
    for (int pass = 0; pass < p - s; ++pass) {
        std::vector<ShadowSpan>& cur = rows.Raw();
        // The loop skips both sentinels, and next was copied from the raw rows, so its sentinels
        // stay empty across swaps; a row beside an empty row becomes empty.
        for (size_t k = 1; k + 1 < cur.size(); ++k) {
            next[k].start = std::max({cur[k - 1].start, cur[k].start, cur[k + 1].start}) + 1;
            next[k].end = std::min({cur[k - 1].end, cur[k].end, cur[k + 1].end}) - 1;
        }
        cur.swap(next);
    }
    return rows;
}

}  // namespace

std::vector<ShadowSpan> ShadowCoreSpans(const std::vector<ShadowSpan>& parentSpans, int w, int h,
                                        const ShadowParams& params) {
    // Negative sizes count as zero, and an image with no pixels gives no rows.
    w = std::max(w, 0);
    h = std::max(h, 0);
    const int imageH = h + 2 * params.size;
    if (w + 2 * params.size <= 0 || imageH <= 0) return {};
    SpanRows rows = CoreRows(parentSpans, w, h, params);
    std::vector<ShadowSpan> out(imageH);
    for (int i = 0; i < imageH; ++i) out[i] = rows.Row(i);
    return out;
}

ShadowImage MakeShadow(const std::vector<ShadowSpan>& parentSpans, int w, int h, const ShadowParams& prm) {
    ShadowImage img;
    w = std::max(w, 0);
    h = std::max(h, 0);
    const int s = prm.size, p = std::max(prm.sharpness, 0), d = std::clamp(prm.darkness, 0, 255);
    const int imageW = w + 2 * s, imageH = h + 2 * s;
    if (imageW <= 0 || imageH <= 0) return img;
    img.width = imageW;
    img.height = imageH;
    img.pixels.assign(static_cast<size_t>(imageW) * imageH, 0);

    SpanRows core = CoreRows(parentSpans, w, h, prm);
    // R is the kernel radius and G its solid inner radius: s = 0, p = 5 gives R = 5, G = 0; s = 8,
    // p = 3 gives R = 8, G = 5, so the kernel is solid out to 5 and fades over 3 pixels.
    const int R = std::max(p, s), G = std::max(s - p, 0);

    // The kernel: solid inside G, fading to the radius R.
    const int K = 2 * R + 1;
    std::vector<uint32_t> kernel(static_cast<size_t>(K) * K, 0);
    for (int ky = 0; ky < K; ++ky) {
        for (int kx = 0; kx < K; ++kx) {
            const double r = std::sqrt(double((kx - R) * (kx - R)) + double((ky - R) * (ky - R)));
            uint32_t a = 0;
            // With G = 0, p = 5 and darkness 150, the centre gets 150, distance 5 gets (1 - 5/6) *
            // 150 = 25, and corners beyond R get 0.
            if (r < G)
                a = static_cast<uint32_t>(d);
            else if (r <= R)
                a = static_cast<uint32_t>((1.0 - (r - G) / (p + 1)) * d);
            kernel[static_cast<size_t>(ky) * K + kx] = a << 24 | PremultiplyColor(prm.color, static_cast<int>(a));
        }
    }

    auto pixelRow = [&img](int y) { return img.pixels.data() + static_cast<size_t>(y) * img.width; };
    // Keeps, per pixel, the larger of the pixel and the kernel (alpha decides).
    auto stamp = [&](int cx, int cy) {
        // Alpha sits in the top byte, so comparing whole words lets alpha decide, and overlapping
        // stamps keep the darkest value instead of adding up.
        const int x0 = std::max(cx - R, 0), x1 = std::min(cx + R + 1, imageW);
        const int y0 = std::max(cy - R, 0), y1 = std::min(cy + R + 1, imageH);
        for (int y = y0; y < y1; ++y) {
            uint32_t* line = pixelRow(y);
            const uint32_t* k = kernel.data() + static_cast<size_t>(y - cy + R) * K;
            for (int x = x0; x < x1; ++x) line[x] = std::max(line[x], k[x - cx + R]);
        }
    };

    // Blurred edges: the row's pixels that its neighbour rows do not cover on either side.
    for (int i = R; i < imageH - R; ++i) {
        // Only a row's outer pixels are stamped. A row {5, 95} between two equal rows stamps x = 5
        // and x = 94 only. A row whose upper neighbour is empty ({w, 0}) gets leftEnd = c.end and
        // is stamped along its whole length.
        const ShadowSpan c = core.Row(i), up = core.Row(i - 1), down = core.Row(i + 1);
        if (c.Empty()) continue;
        const int leftEnd = std::min(std::max(up.start, down.start) + 1, c.end);
        int j = c.start;
        for (; j < leftEnd; ++j) stamp(j, i);
        for (j = std::max(j, std::min(up.end, down.end) - 1); j < c.end; ++j) stamp(j, i);
    }

    // The core at full darkness, except where the parent itself lies.
    const uint32_t center = static_cast<uint32_t>(d) << 24 | PremultiplyColor(prm.color, d);
    auto fill = [&](uint32_t* line, int from, int to, uint32_t value) {
        from = std::max(from, 0);
        to = std::min(to, imageW);
        for (int x = from; x < to; ++x) line[x] = value;
    };
    for (int i = 0; i < imageH; ++i) {
        const ShadowSpan c = core.Row(i);
        uint32_t* line = pixelRow(i);
        // Image pixel (X, Y) lies over parent pixel (X + xOffset - s, Y + yOffset - s). With s = 0
        // and offsets 5, image row 0 reads parent row 5, and a parent span {0, 100} clears columns
        // 0..94, so only columns 95..99 keep shadow.
        const ShadowSpan parent = ParentRow(parentSpans, i - s + prm.yOffset, w);
        if (parent.Empty()) {
            if (!c.Empty()) fill(line, c.start, c.end, center);
            continue;
        }
        const int ps = parent.start + s - prm.xOffset, pe = parent.end + s - prm.xOffset;
        if (!c.Empty()) {
            fill(line, c.start, std::min(ps, c.end), center);
            fill(line, std::max(pe, c.start), c.end, center);
        }
        // This runs last, so it wipes the blur stamped over the parent's area as well as the core.
        fill(line, ps, pe, 0);
    }
    return img;
}

// ---- the window

namespace {

// Set once by Initialize and never cleared, so any later Initialize returns false.
bool g_shadowAvailable = false;

class CShadowWnd : public QWidget {
public:
    // An owned, frameless tool window that takes neither clicks nor focus; it stays 1 x 1 until
    // Update gives it the image's geometry.
    explicit CShadowWnd(QWidget* parent)
        : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                              Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_X11DoNotAcceptFocus);
        setObjectName(QStringLiteral("OndrelShadowWnd"));
        resize(1, 1);
    }
    void SetImage(const QImage& image) {
        m_image = image;
        update();
    }

protected:
    // An owned tool window: no taskbar or pager entry of its own.
    void showEvent(QShowEvent* e) override {
        QvSkipTaskbar(this);
        QWidget::showEvent(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Source mode makes the transparent fill replace the last frame's pixels instead of
        // blending over them.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), Qt::transparent);
        p.drawImage(0, 0, m_image);
    }

private:
    QImage m_image;
};

// The pixels the shadow paints (alpha above 0).
QRegion PaintedRegion(const QImage& image) {
    // Pixel x of a row is bit x & 7 of byte x >> 3. Index 1 is black, the colour of a bitmap's set
    // pixels, so the region keeps the pixels whose alpha is above 0.
    QImage mono(image.size(), QImage::Format_MonoLSB);
    mono.setColor(0, qRgb(255, 255, 255));
    mono.setColor(1, qRgb(0, 0, 0));
    mono.fill(0);
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        uchar* bits = mono.scanLine(y);
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(line[x])) bits[x >> 3] |= uchar(1u << (x & 7));
    }
    return QRegion(QBitmap::fromImage(mono));
}

bool OutOfState(const QWidget* w) {
    return w->windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen);
}

}  // namespace

CWndShadow::CWndShadow() = default;

// The filter is removed only while the parent exists. When the parent is gone, m_wnd is already
// null and the delete does nothing.
CWndShadow::~CWndShadow() {
    if (m_parent) m_parent->removeEventFilter(this);
    delete m_wnd.data();
}

bool CWndShadow::Initialize() {
    // Requires a QApplication, as the shadow is a widget.
    if (g_shadowAvailable || !qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    g_shadowAvailable = true;
    return true;
}

QWidget* CWndShadow::Window() const { return m_wnd.data(); }

void CWndShadow::Create(QWidget* parent) {
    // Returns without acting before Initialize, without a parent, or on a second call.
    if (!g_shadowAvailable || !parent || m_wnd) return;
    m_parent = parent;
    m_wnd = new CShadowWnd(parent);
    // A hidden parent gets only SS_ENABLED; its first Show event sets the rest and defers the
    // rebuild to its first paint. A minimised, maximised or full-screen parent gets no image until
    // it returns to normal.
    if (!parent->isVisible()) {
        m_status = SS_ENABLED;
    } else if (OutOfState(parent)) {
        m_status = SS_ENABLED | SS_PARENTVISIBLE;
    } else {
        m_status = SS_ENABLED | SS_VISABLE | SS_PARENTVISIBLE;
        Update();
    }
    parent->installEventFilter(this);
}

QPoint CWndShadow::ShadowPos() const {
    const QPoint topLeft = m_parent->mapToGlobal(QPoint(0, 0));
    // A parent at global (100, 100) with size 0 and offsets 5 puts the shadow at (105, 105).
    return topLeft + QPoint(m_params.xOffset - m_params.size, m_params.yOffset - m_params.size);
}

void CWndShadow::Update() {
    if (!m_parent || !m_wnd) return;
    const int w = m_parent->width(), h = m_parent->height();
    // A parent without a mask is taken as its full rectangle.
    const QRegion shape = m_parent->mask().isEmpty() ? QRegion(0, 0, w, h) : m_parent->mask();
    const ShadowImage img = MakeShadow(ShadowSpansOfRegion(shape, w, h), w, h, m_params);
    ++m_nRebuilds;
    QImage image;
    QRegion painted;
    if (!img.Empty()) {
        image = QImage(img.width, img.height, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < img.height; ++y)
            std::copy_n(img.pixels.data() + static_cast<size_t>(y) * img.width, img.width,
                        reinterpret_cast<uint32_t*>(image.scanLine(y)));
        painted = PaintedRegion(image);
    }
    if (painted.isEmpty()) {
        // Nothing to show (an empty shape, or a parent smaller than a negative margin
        // takes away): the window stays hidden until a rebuild gives pixels.
        m_image = QImage();
        m_wnd->hide();
        return;
    }
    m_image = image;
    auto* wnd = static_cast<CShadowWnd*>(m_wnd.data());
    wnd->setGeometry(QRect(ShadowPos(), image.size()));
    wnd->setMask(painted);
    wnd->SetImage(m_image);
    // The window is placed and redrawn while hidden, but shown only with SS_VISABLE.
    if ((m_status & SS_VISABLE) && !wnd->isVisible()) wnd->show();
}

void CWndShadow::ShowShadow(bool show) {
    if (!m_wnd) return;
    if (show) {
        m_status |= SS_VISABLE;
        // An image that came out empty stays hidden until a rebuild gives pixels.
        if (!m_image.isNull()) m_wnd->show();
    } else {
        m_status &= ~SS_VISABLE;
        m_wnd->hide();
    }
}

bool CWndShadow::eventFilter(QObject* watched, QEvent* e) {
    if (watched != m_parent || !m_wnd) return false;
    switch (e->type()) {
        case QEvent::Move:
            // A hidden shadow is not moved; Update places it again on its next rebuild.
            if (m_status & SS_VISABLE) m_wnd->move(ShadowPos());
            break;
        case QEvent::Resize:
            OnParentSize(static_cast<QResizeEvent*>(e)->size());
            break;
        case QEvent::WindowStateChange:
            OnParentStateChange();
            break;
        case QEvent::Paint:
            // Runs the rebuild that a Show event or a growing resize deferred, once, on the
            // parent's next paint.
            if (m_bUpdate) {
                Update();
                m_bUpdate = false;
            }
            break;
        case QEvent::Hide:
            if (m_status & SS_ENABLED) {
                ShowShadow(false);
                m_status &= ~SS_PARENTVISIBLE;
            }
            break;
        case QEvent::Show:
            // Acts once per hide/show cycle: any old image shows at once and is replaced after the
            // parent's first paint.
            if ((m_status & SS_ENABLED) && !(m_status & SS_PARENTVISIBLE)) {
                m_bUpdate = true;
                m_status |= SS_PARENTVISIBLE;
                ShowShadow(true);
            }
            break;
        default:
            break;
    }
    return false;  // the parent always handles its own events
}

void CWndShadow::OnParentSize(QSize size) {
    if (!(m_status & SS_ENABLED)) return;
    // An out-of-state parent hides the shadow without a rebuild; a hidden parent only has its size
    // recorded.
    if (OutOfState(m_parent)) {
        ShowShadow(false);
    } else if (m_status & SS_PARENTVISIBLE) {
        // A parent that grew has not painted its new parts yet: rebuild on its next paint.
        if (size.width() > m_lastParentSize.width() || size.height() > m_lastParentSize.height())
            m_bUpdate = true;
        else
            Update();
        if (!(m_status & SS_VISABLE)) ShowShadow(true);
    }
    // Recorded in every enabled case: 400 x 300 to 500 x 300 defers the rebuild, and a following
    // 450 x 300 rebuilds at once.
    m_lastParentSize = size;
}

void CWndShadow::OnParentStateChange() {
    // Minimising or maximising hides the shadow; coming back to the normal state counts as
    // a size change to the current size.
    if (m_parent) OnParentSize(m_parent->size());
}

bool CWndShadow::SetSize(int size) {
    if (size < -20 || size > 127) return false;
    m_params.size = size;
    if (m_status & SS_VISABLE) Update();
    return true;
}

bool CWndShadow::SetSharpness(int sharpness) {
    if (sharpness < 0 || sharpness > 20) return false;
    m_params.sharpness = sharpness;
    if (m_status & SS_VISABLE) Update();
    return true;
}

bool CWndShadow::SetDarkness(int darkness) {
    if (darkness < 0 || darkness > 255) return false;
    m_params.darkness = darkness;
    if (m_status & SS_VISABLE) Update();
    return true;
}

bool CWndShadow::SetPosition(int xOffset, int yOffset) {
    if (xOffset < -20 || yOffset < -20 || xOffset > 127 || yOffset > 127) return false;
    m_params.xOffset = xOffset;
    m_params.yOffset = yOffset;
    if (m_status & SS_VISABLE) Update();
    return true;
}

bool CWndShadow::SetColor(uint32_t rgb) {
    // Any value is accepted; the top byte is dropped, as alpha comes from the darkness.
    m_params.color = rgb & 0xFFFFFF;
    if (m_status & SS_VISABLE) Update();
    return true;
}
