// Feeds arbitrary text to the ini parser, then reads and writes through the document.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "QvIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CQvIniFile ini;
    QvIniLoadFromText(&ini, reinterpret_cast<const char*>(data), size);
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
