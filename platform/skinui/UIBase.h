// Basic types of the skinned-UI layer: the message and style numbers its windows use, the
// layer's string, its exception and a rectangle.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class QString;
class QWidget;

namespace DuiLib {

using UINT = unsigned int;
using DWORD = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LPCTSTR = const char*;  // UTF-8 text
// A window of the layer is a Qt widget.
using HWND = QWidget*;

// Messages a window's HandleMessage receives.
constexpr UINT WM_CREATE = 0x0001;      // once, inside Create, before the window is shown
constexpr UINT WM_DESTROY = 0x0002;     // the window is going away
constexpr UINT WM_SIZE = 0x0005;        // lParam: width in the low, height in the high 16 bits
constexpr UINT WM_SHOWWINDOW = 0x0018;  // wParam: 1 shown, 0 hidden
constexpr UINT WM_NCDESTROY = 0x0082;   // last message; OnFinalMessage follows
constexpr UINT WM_SYSCOMMAND = 0x0112;  // wParam: one of the SC_ commands

constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_MAXIMIZE = 0xF030;
constexpr WPARAM SC_CLOSE = 0xF060;
constexpr WPARAM SC_RESTORE = 0xF120;

// Window styles understood by CWindowWnd::Create.
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
constexpr DWORD WS_CLIPCHILDREN = 0x02000000;

// Class style: the window takes double clicks.
constexpr UINT CS_DBLCLKS = 0x0008;

constexpr LPARAM MakeSizeParam(int width, int height) {
    return static_cast<LPARAM>((static_cast<uint32_t>(height & 0xFFFF) << 16) | static_cast<uint32_t>(width & 0xFFFF));
}

// The layer's text: UTF-8.
class CDuiString {
public:
    CDuiString() = default;
    CDuiString(const char* s) : m_s(s ? s : "") {}
    CDuiString(std::string s) : m_s(std::move(s)) {}

    const char* GetData() const { return m_s.c_str(); }
    operator const char*() const { return m_s.c_str(); }
    const std::string& Str() const { return m_s; }
    bool IsEmpty() const { return m_s.empty(); }
    QString ToQString() const;

    bool operator==(const char* s) const { return m_s == (s ? s : ""); }
    bool operator==(const CDuiString& o) const { return m_s == o.m_s; }
    bool operator!=(const char* s) const { return !(*this == s); }
    bool operator!=(const CDuiString& o) const { return !(*this == o); }

private:
    std::string m_s;
};

// Raised by the layer when a skin cannot be read or a layout cannot be built; what() says why.
class CDuiException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RECT {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const RECT& o) const = default;
};

struct SIZE {
    int cx = 0;
    int cy = 0;
    bool operator==(const SIZE& o) const = default;
};

// Attribute values of a layout; each throws CDuiException naming the value it cannot read.
namespace Attr {
int Int(LPCTSTR value);
bool Bool(LPCTSTR value);                // "true" or "false"
uint32_t Color(LPCTSTR value);           // "#AARRGGBB" or "#RRGGBB" (opaque)
std::vector<int> Ints(LPCTSTR value, size_t count);  // "a,b,..." with exactly count numbers
}  // namespace Attr

}  // namespace DuiLib
