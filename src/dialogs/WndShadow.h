// A soft drop shadow for a borderless window: a separate translucent, click-through tool
// window owned by the parent, sized to the parent plus a margin and filled with an image
// computed from the parent's shape. It follows the parent's moves, size changes and
// showing and hiding through an event filter on the parent.
//
// Without a compositing manager the X server ignores the image's alpha; the shadow window
// is then cut to the pixels the shadow paints, so it never covers the parent and shows as
// a thin dark outline around it.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QSize>
#include <cstdint>
#include <vector>

class QWidget;

// One row of a window's shape: the pixels [start, end); empty when start >= end.
struct ShadowSpan {
    int start;
    int end;
    bool Empty() const { return start >= end; }
};

struct ShadowParams {
    int size = 0;         // margin added on every side; may be negative
    int sharpness = 5;    // width of the soft edge in pixels
    int darkness = 150;   // alpha of the solid part, 0..255
    int xOffset = 5;      // shift of the shadow against the parent
    int yOffset = 5;
    uint32_t color = 0;   // 0xRRGGBB
};

// A top-down image of premultiplied 0xAARRGGBB pixels.
struct ShadowImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    bool Empty() const { return width <= 0 || height <= 0; }
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The colour 0xRRGGBB with each channel scaled by alpha / 255 (integer division), without
// an alpha byte.
uint32_t PremultiplyColor(uint32_t color, int alpha);

// The span of each of the h rows of a region inside a w x h window: from its first to
// its last inside pixel + 1.
std::vector<ShadowSpan> ShadowSpansOfRegion(const QRegion& region, int w, int h);

// The solid core of the shadow, one span per image row (w + 2 size by h + 2 size): the
// parent's spans moved by size into image coordinates and, when sharpness is above size,
// eroded (sharpness - size) times.
std::vector<ShadowSpan> ShadowCoreSpans(const std::vector<ShadowSpan>& parentSpans, int w, int h,
                                        const ShadowParams& params);

// The shadow image of a w x h parent whose shape has these row spans: (w + 2 size) x
// (h + 2 size) pixels, to be placed at the parent's position + offset - size. The core is
// filled at the darkness, its edges are blurred by a round kernel of radius
// max(sharpness, size), and the pixels the parent itself covers stay fully transparent.
// An image that would have no pixels comes out empty; every write is clipped to the image.
ShadowImage MakeShadow(const std::vector<ShadowSpan>& parentSpans, int w, int h, const ShadowParams& params);

class CWndShadow : public QObject {
    Q_OBJECT
public:
    enum Status : uint8_t { SS_ENABLED = 1, SS_VISABLE = 2, SS_PARENTVISIBLE = 4 };

    CWndShadow();
    ~CWndShadow() override;

    // Makes the shadow available to the process; true only for the call that did it (and
    // false without an application object). Create does nothing before it.
    static bool Initialize();

    // Creates the shadow window for a parent and starts following it; shown at once when
    // the parent is visible in its normal state.
    void Create(QWidget* parent);
    // Rebuilds the image from the parent's size and shape and places it.
    void Update();

    // Each returns false and changes nothing when refused, and rebuilds at once while the
    // shadow is shown. Size and offsets refuse values below -20 (and above 127);
    // sharpness refuses values above 20, darkness above 255 (both refuse negatives).
    bool SetSize(int size);
    bool SetSharpness(int sharpness);
    bool SetDarkness(int darkness);
    bool SetPosition(int xOffset, int yOffset);
    bool SetColor(uint32_t rgb);

    const ShadowParams& Params() const { return m_params; }
    uint8_t StatusBits() const { return m_status; }
    bool UpdatePending() const { return m_bUpdate; }
    QSize LastParentSize() const { return m_lastParentSize; }
    int RebuildCount() const { return m_nRebuilds; }
    // The shadow window (null before Create or after the parent is gone) and its image.
    QWidget* Window() const;
    const QImage& Image() const { return m_image; }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void OnParentSize(QSize size);
    void OnParentStateChange();
    void ShowShadow(bool show);
    QPoint ShadowPos() const;

    QPointer<QWidget> m_parent;
    QPointer<QWidget> m_wnd;
    ShadowParams m_params;
    uint8_t m_status = 0;
    bool m_bUpdate = false;
    QSize m_lastParentSize{0, 0};  // the last size the parent reported
    int m_nRebuilds = 0;
    QImage m_image;
};
