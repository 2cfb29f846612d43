// Feeds arbitrary text to the ini parser, then reads and writes through the document.
// A save writes back every line of the text but comments and blank lines byte for byte, in
// order (line ends become CR LF), and reading that text again gives the same document.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QvIniFile.h"

namespace {

const char kMark[] = "\xEF\xBB\xBF";

// A comment, or blank (a line holding a NUL byte is never blank: it carries bytes).
bool Dropped(const std::string& line) {
    std::string text = line.substr(0, line.find('\0'));
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return text.size() == line.size();
    return text[b] == ';';
}

// The text that a save of the unchanged document writes.
std::string Expected(const char* text, size_t len) {
    std::string out;
    bool mark = len >= 3 && memcmp(text, kMark, 3) == 0;
    size_t pos = mark ? 3 : 0;
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n' && text[end] != '\r') ++end;
        std::string line(text + pos, end - pos);
        if (!Dropped(line)) out += line + "\r\n";
        if (end + 1 < len && text[end] == '\r' && text[end + 1] == '\n') ++end;
        pos = end + 1;
    }
    if (mark || out.compare(0, 3, kMark) == 0) out.insert(0, kMark);
    return out;
}

bool SameDocument(const CQvIniFile& a, const CQvIniFile& b) {
    if (a.sections.size() != b.sections.size()) return false;
    for (size_t i = 0; i < a.sections.size(); ++i)
        if (a.sections[i].name != b.sections[i].name || a.sections[i].entries != b.sections[i].entries) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    CQvIniFile ini;
    QvIniLoadFromText(&ini, text, size);

    std::string saved = QvIniText(&ini);
    if (saved != Expected(text, size)) __builtin_trap();
    CQvIniFile again;
    QvIniLoadFromText(&again, saved.data(), saved.size());
    if (!SameDocument(ini, again) || QvIniText(&again) != saved) __builtin_trap();

    char small[8];
    char big[512];
    for (const auto& sec : ini.sections) {
        for (const auto& kv : sec.entries) {
            QvGetProfileString(&ini, sec.name.c_str(), kv.first.c_str(), small, sizeof(small));
            QvGetProfileString(&ini, sec.name.c_str(), kv.first.c_str(), big, sizeof(big));
            QvGetProfileInt(&ini, sec.name.c_str(), kv.first.c_str(), 0);
            QvGetProfileFloat(&ini, sec.name.c_str(), kv.first.c_str(), 0.0f);
        }
    }
    if (!ini.sections.empty()) {
        std::string name = ini.sections.front().name;
        QvWriteProfileInt(&ini, name.c_str(), "k", static_cast<int>(size));
        QvWriteProfileString(&ini, "NewSection", name.c_str(), name.c_str());
        QvDeleteProfileKey(&ini, name.c_str(), "k");
        QvDeleteProfileSection(&ini, name.c_str());
    }
    QvIniClear(&ini);
    return 0;
}
