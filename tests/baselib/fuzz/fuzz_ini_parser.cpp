// Feeds arbitrary text to the ini parser, then reads and writes through the document.
// A save of the unchanged document writes the text back byte for byte (comments, blank
// lines, line ends and a missing last line end included), reading that text again gives
// the same document, and a section added since comes after the text with the line end of
// its first line (LF when it has none).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QvIniFile.h"

namespace {

// The end of the text's first line that has one; LF when none has.
std::string FirstLineEnd(const std::string& text) {
    size_t p = text.find_first_of("\r\n");
    if (p == std::string::npos) return "\n";
    return text.compare(p, 2, "\r\n") == 0 ? "\r\n" : text.substr(p, 1);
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

    const std::string input(text, size);
    std::string saved = QvIniText(&ini);
    if (saved != input) __builtin_trap();
    CQvIniFile again;
    QvIniLoadFromText(&again, saved.data(), saved.size());
    if (!SameDocument(ini, again) || QvIniText(&again) != saved) __builtin_trap();

    // A name with ']' in it cannot come from a header, so this section is new.
    QvWriteProfileString(&again, "fuzz]new", "k", "v");
    std::string eol = FirstLineEnd(input);
    std::string body = input.compare(0, 3, "\xEF\xBB\xBF") == 0 ? input.substr(3) : input;
    bool open = !body.empty() && body.back() != '\n' && body.back() != '\r';
    if (QvIniText(&again) != input + (open ? eol : "") + "[fuzz]new]" + eol + "k=v" + eol) __builtin_trap();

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
