/*
 * Turns layout attribute text into numbers, flags and colours, raising CDuiException with the
 * offending text when it cannot be read; each parser treats a null value as empty text and ignores
 * surrounding spaces.
 */
#include "UIBase.h"

#include <QString>
#include <QStringList>

namespace DuiLib {

QString CDuiString::ToQString() const { return QString::fromStdString(m_s); }

namespace Attr {
namespace {

[[noreturn]] void Bad(const char* what, LPCTSTR value) {
    throw CDuiException(std::string("\"") + (value ? value : "") + "\" is not " + what);
}

}  // namespace

int Int(LPCTSTR value) {
    bool ok = false;
    // Trimmed first, so " 14 " reads as 14, while "14px" or an empty value fails.
    int v = QString::fromUtf8(value ? value : "").trimmed().toInt(&ok);
    if (!ok) Bad("a number", value);
    return v;
}

bool Bool(LPCTSTR value) {
    QString v = QString::fromUtf8(value ? value : "").trimmed();
    if (v == QLatin1String("true")) return true;
    if (v == QLatin1String("false")) return false;
    Bad("true or false", value);
}

uint32_t Color(LPCTSTR value) {
    QString v = QString::fromUtf8(value ? value : "").trimmed();
    bool ok = false;
    uint32_t c = 0;
    if (v.startsWith('#') && (v.size() == 7 || v.size() == 9)) c = v.mid(1).toUInt(&ok, 16);
    if (!ok) Bad("a colour (#AARRGGBB or #RRGGBB)", value);
    // A six-digit colour gets a full alpha byte: "#336699" becomes 0xFF336699; eight digits are
    // taken as written.
    return v.size() == 7 ? (0xFF000000u | c) : c;
}

std::vector<int> Ints(LPCTSTR value, size_t count) {
    QStringList parts = QString::fromUtf8(value ? value : "").split(',');
    std::vector<int> out;
    // The count must match before any number is read: "20, 10,200,30" with count 4 gives {20, 10,
    // 200, 30}, while "1,2" throws naming "4 numbers".
    if (static_cast<size_t>(parts.size()) != count) Bad((std::to_string(count) + " numbers").c_str(), value);
    for (const QString& p : parts) {
        bool ok = false;
        out.push_back(p.trimmed().toInt(&ok));
        if (!ok) Bad((std::to_string(count) + " numbers").c_str(), value);
    }
    return out;
}

}  // namespace Attr
}  // namespace DuiLib
