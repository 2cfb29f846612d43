/*
 * Reads an INI document into sections of key and value entries. It keeps every other line (blank,
 * comment or invalid) together with its position, so that text which was not changed is written
 * back byte for byte. Load and LoadFromText parse into the CQvIniFile. The getters read the first
 * matching entry. The writers and deleters edit entries and set dirty. QvIniText renders the
 * document, and QvIniSave writes it only when it is dirty, through a temporary file renamed over
 * the target. The settings helpers load a fresh document from disk on every call.
 */
#include "QvIniFile.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "QvCommon.h"
#include "log4z.h"

// An empty path means no file has been loaded. QvIniLoad refuses once a path is set.
CQvIniFile::CQvIniFile() : path{}, dirty(false) {}

CQvIniFile::~CQvIniFile() { QvIniClear(this); }

namespace {

constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

bool IsTrailBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Keeps a line (with its line end) to be written back where it stood.
void KeepLine(CQvIniFile* ini, const std::string& raw) {
    // Lines before the first header go to leadingLines. Each later kept line records how many
    // entries its section had before it, so QvIniText puts it back between the same entries.
    if (ini->sections.empty()) {
        ini->leadingLines.push_back(raw);
    } else {
        QvIniSection& sec = ini->sections.back();
        sec.keptLines.emplace_back(sec.entries.size(), raw);
    }
}

// Classifies one line (line without its end, raw with it) into the document.
void ParseLine(CQvIniFile* ini, const std::string& line0, const std::string& raw) {
    // The document's texts are C strings: a NUL inside a line ends it for reading; the
    // line itself is written back whole.
    std::string line = line0.substr(0, line0.find('\0'));

    size_t begin = 0;
    while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
    if (begin < line.size() && line[begin] == '[') {
        std::string head = line.substr(begin);
        // Text after ';' is cut before ']' is looked for. So "[a;b]" has no close and is kept as a
        // plain line, and "[net] x" names the section "net".
        size_t semi = head.find(';');
        if (semi != std::string::npos) head.resize(semi);
        size_t close = head.find(']');
        if (close == std::string::npos) {
            KeepLine(ini, raw);
            return;
        }
        QvIniSection sec;
        sec.name = head.substr(1, close - 1);
        sec.header = raw;
        ini->sections.push_back(std::move(sec));
        return;
    }

    size_t end = line.size();
    while (end > begin && IsTrailBlank(line[end - 1])) --end;
    std::string text = line.substr(begin, end - begin);

    if (text.empty()) {
        KeepLine(ini, raw);
        return;
    }
    if (text[0] == ';') {
        // A comment is kept as read, even one that holds a '='.
        KeepLine(ini, raw);
        return;
    }
    size_t eq = text.find('=');
    if (eq != std::string::npos && !ini->sections.empty()) {
        QvIniSection& sec = ini->sections.back();
        // The split is at the first '=', and the key and value are not trimmed around it. "a = 1"
        // gives the key "a " and the value " 1". The read copy and its raw line let an unchanged
        // entry be written back exactly as read.
        sec.entries.emplace_back(text.substr(0, eq), text.substr(eq + 1));
        sec.readEntries.push_back(QvIniReadEntry{sec.entries.back().first, sec.entries.back().second, raw});
        return;
    }
    // A line with '=' before any section is kept without a warning. A line without '=' is logged
    // and kept.
    if (eq == std::string::npos) LOGW("entry is invalid:%s", text.c_str());
    KeepLine(ini, raw);
}

// Splits text into lines at CR LF, LF or a CR alone, after a UTF-8 byte-order mark.
void ParseText(CQvIniFile* ini, const char* text, size_t len) {
    if (len >= 3 && memcmp(text, kUtf8Mark, 3) == 0) {
        ini->utf8Mark = true;
        text += 3;
        len -= 3;
    }
    size_t pos = 0;
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n' && text[end] != '\r') ++end;
        size_t next = end;
        // For example, in "a\r\nb" the first line ends at 1 and the next one starts at 3.
        if (next < len) next += (text[next] == '\r' && next + 1 < len && text[next + 1] == '\n') ? 2 : 1;
        // The first line end seen becomes the end given to lines that are added later.
        if (ini->lineEnd.empty() && next > end) ini->lineEnd.assign(text + end, next - end);
        ParseLine(ini, std::string(text + pos, end - pos), std::string(text + pos, next - pos));
        pos = next;
    }
}

// The line end at the end of a line as read (empty for a last line without one).
size_t LineEndSize(const std::string& raw) {
    if (raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\r\n") == 0) return 2;
    return !raw.empty() && (raw.back() == '\n' || raw.back() == '\r') ? 1 : 0;
}

// Puts lines one after another; a line that follows one without a line end gives that
// one the file's line end first.
struct LineWriter {
    std::string out;
    std::string eol;
    bool open = false;
    void Raw(const std::string& raw) {
        // A line read without a line end gets one before anything that follows it. This happens
        // when an entry is added after a last line that had no end.
        if (open) out += eol;
        out += raw;
        open = LineEndSize(raw) == 0;
    }
    void Text(const std::string& text, const std::string& end) { Raw(text + end); }
};

// Only the first of several sections with the same name is returned.
QvIniSection* FirstSection(CQvIniFile* ini, const char* section) {
    for (auto& sec : ini->sections)
        if (sec.name == section) return &sec;
    return nullptr;
}

// The first entry of the key in any section of that name, in order.
const std::string* FindValue(CQvIniFile* ini, const char* section, const char* key) {
    // Unlike FirstSection, this search continues into later sections with the same name.
    if (!ini || !section || !key) return nullptr;
    for (auto& sec : ini->sections) {
        if (sec.name != section) continue;
        for (auto& kv : sec.entries)
            if (kv.first == key) return &kv.second;
    }
    return nullptr;
}

// atoi without its undefined overflow: the value is clamped to the int range.
int ToInt(const char* s) {
    errno = 0;
    // Text that is not a number gives 0. The clamp matters where long is wider than int.
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool WriteAll(FILE* f, const std::string& s) { return fwrite(s.data(), 1, s.size(), f) == s.size(); }

}  // namespace

// Returns 0 on success and 1 on failure. When the file cannot be opened, the document stays empty
// and its path stays unset.
int QvIniLoad(CQvIniFile* ini, const char* filePath) {
    if (!ini || !filePath) {
        LOGE("Point is NULL!");
        return 1;
    }
    if (ini->path[0] != '\0') return 1;
    if (strlen(filePath) >= sizeof(ini->path)) {
        // Cutting the path would make a later save write somewhere else.
        LOGE("ini path is too long:%s", filePath);
        return 1;
    }
    FILE* f = fopen(filePath, "rb");
    if (!f) return 1;
    std::string content;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
    fclose(f);

    ParseText(ini, content.data(), content.size());
    // The path is set only after a successful read, so a later save with a null path goes back to
    // this file.
    snprintf(ini->path, sizeof(ini->path), "%s", filePath);
    ini->dirty = false;
    return 0;
}

int QvIniLoadFromText(CQvIniFile* ini, const char* text, size_t len) {
    if (!ini || (!text && len)) {
        LOGE("Point is NULL!");
        return 1;
    }
    // The parsed lines are added to whatever the document already holds, and the path is left
    // unchanged.
    ParseText(ini, text, len);
    ini->dirty = false;
    return 0;
}

int QvIniSave(const char* filePath, CQvIniFile* ini) {
    if (!ini) return 1;
    // An unchanged document is not written, and the call succeeds even when the target does not
    // exist.
    if (!ini->dirty) return 0;
    const char* target = filePath ? filePath : ini->path;
    if (!target || target[0] == '\0') return 1;

    std::string out = QvIniText(ini);
    // Written beside the target and renamed over it, so a crash mid-write leaves the
    // old file whole.
    std::string tmp;
    FILE* f = QvCreateBeside(target, &tmp);
    if (!f) {
        LOGE("fIniFile:%s open failed!", target);
        return 1;
    }
    bool ok = WriteAll(f, out);
    // Each step runs even after an earlier one failed, so the file is always closed. ok keeps any
    // failure.
    ok = (fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), target) != 0) {
        // After a failure the temporary file is removed and the target is left untouched.
        unlink(tmp.c_str());
        LOGE("fIniFile:%s open failed!", target);
        return 1;
    }
    ini->dirty = false;
    return 0;
}

std::string QvIniText(const CQvIniFile* ini) {
    if (!ini) return std::string();
    LineWriter w;
    w.eol = ini->lineEnd.empty() ? "\n" : ini->lineEnd;
    for (const auto& line : ini->leadingLines) w.Raw(line);
    for (const auto& sec : ini->sections) {
        // Sections created by QvWriteProfileString have no header read from the file.
        if (sec.header.empty())
            w.Text("[" + sec.name + "]", w.eol);
        else
            w.Raw(sec.header);
        auto kept = sec.keptLines.begin();
        // Deleting a key erases it from both lists, so entries past readEntries are the ones added
        // since the load.
        size_t readCount = std::min(sec.readEntries.size(), sec.entries.size());
        for (size_t i = 0; i < sec.entries.size(); ++i) {
            const auto& kv = sec.entries[i];
            if (i >= readCount) {  // added since the load: right after the last entry read
                w.Text(kv.first + "=" + kv.second, w.eol);
                continue;
            }
            // Kept lines whose entry count is at most i come before entry i. A comment read after
            // two entries has a count of 2 and is written before the third entry.
            for (; kept != sec.keptLines.end() && kept->first <= i; ++kept) w.Raw(kept->second);
            const QvIniReadEntry& read = sec.readEntries[i];
            // An unchanged entry is written as read. A changed one gets the standard form but
            // keeps its original line end.
            if (read.key == kv.first && read.value == kv.second)
                w.Raw(read.line);
            else
                w.Text(kv.first + "=" + kv.second, read.line.substr(read.line.size() - LineEndSize(read.line)));
        }
        // The lines after the last entry read follow the entries added.
        for (; kept != sec.keptLines.end(); ++kept) w.Raw(kept->second);
    }
    std::string& out = w.out;
    // A kept first line that starts like the mark keeps its bytes behind one.
    if (ini->utf8Mark || out.compare(0, 3, kUtf8Mark) == 0) out.insert(0, kUtf8Mark);
    return out;
}

void QvIniClear(CQvIniFile* ini) {
    if (!ini) return;
    ini->dirty = false;
    memset(ini->path, 0, sizeof(ini->path));
    ini->sections.clear();
    ini->leadingLines.clear();
    ini->utf8Mark = false;
    ini->lineEnd.clear();
}

void QvIniReset(CQvIniFile* ini) { QvIniClear(ini); }

int QvGetProfileString(CQvIniFile* ini, const char* section, const char* key, char* dest, int size) {
    if (!dest || size <= 0) {
        LOGE("QvGetProfileString refused, no room in the destination (size:%d)!", size);
        return 0;
    }
    const std::string* value = FindValue(ini, section, key);
    if (!value) return 0;
    // An empty value leaves dest untouched and returns the length of what dest already holds, at
    // most size.
    if (value->empty()) return static_cast<int>(strnlen(dest, static_cast<size_t>(size)));
    // For example, with a size of 8 the value "abcdefghij" becomes "abcdefg" and the call returns
    // 7.
    if (value->size() >= static_cast<size_t>(size)) {
        LOGE("buff is not long enough when call QvGetProfileString:%s!", value->c_str());
        memcpy(dest, value->data(), static_cast<size_t>(size) - 1);
        dest[size - 1] = '\0';
        return size - 1;
    }
    memcpy(dest, value->c_str(), value->size() + 1);
    return static_cast<int>(value->size());
}

int QvGetProfileInt(CQvIniFile* ini, const char* section, const char* key, int def) {
    const std::string* value = FindValue(ini, section, key);
    return value ? ToInt(value->c_str()) : def;
}

float QvGetProfileFloat(CQvIniFile* ini, const char* section, const char* key, float def) {
    const std::string* value = FindValue(ini, section, key);
    return value ? static_cast<float>(atof(value->c_str())) : def;
}

void QvWriteProfileString(CQvIniFile* ini, const char* section, const char* key, const char* value) {
    if (!ini || !section || !key || !value) {
        LOGE("QvWriteProfileString refused, null argument!");
        return;
    }
    // Writes go to the first section with the name. A missing section is appended at the end with
    // this one entry.
    QvIniSection* sec = FirstSection(ini, section);
    if (!sec) {
        QvIniSection fresh;
        fresh.name = section;
        fresh.entries.emplace_back(key, value);
        ini->sections.push_back(std::move(fresh));
        ini->dirty = true;
        return;
    }
    for (auto& kv : sec->entries) {
        if (kv.first == key) {
            // Writing the same value does not mark the document dirty, so a later save skips the
            // disk.
            if (kv.second != value) {
                kv.second = value;
                ini->dirty = true;
            }
            return;
        }
    }
    sec->entries.emplace_back(key, value);
    ini->dirty = true;
}

void QvWriteProfileInt(CQvIniFile* ini, const char* section, const char* key, int value) {
    char text[32];
    snprintf(text, sizeof(text), "%d", value);
    QvWriteProfileString(ini, section, key, text);
}

void QvWriteProfileFloat(CQvIniFile* ini, const char* section, const char* key, float value) {
    char text[64];
    // %f gives six decimals, so 1.5 is stored as "1.500000".
    snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    QvWriteProfileString(ini, section, key, text);
}

void QvDeleteProfileSection(CQvIniFile* ini, const char* section) {
    if (!ini || !section) return;
    for (auto it = ini->sections.begin(); it != ini->sections.end(); ++it) {
        // Only the first section with the name is erased.
        if (it->name == section) {
            ini->sections.erase(it);
            ini->dirty = true;
            return;
        }
    }
}

void QvDeleteProfileKey(CQvIniFile* ini, const char* section, const char* key) {
    if (!ini || !section || !key) return;
    QvIniSection* sec = FirstSection(ini, section);
    if (!sec) return;
    for (size_t i = 0; i < sec->entries.size(); ++i) {
        if (sec->entries[i].first == key) {
            sec->entries.erase(sec->entries.begin() + static_cast<std::ptrdiff_t>(i));
            if (i < sec->readEntries.size())
                sec->readEntries.erase(sec->readEntries.begin() + static_cast<std::ptrdiff_t>(i));
            // Kept lines after the deleted entry move down by one, so they stay behind the same
            // entries. For example, a count of 3 becomes 2 when entry 1 is deleted.
            for (auto& kept : sec->keptLines)
                if (kept.first > i) --kept.first;
            ini->dirty = true;
            return;
        }
    }
}

namespace {
// The settings file named, or the one next to the executable (into buf, 260 characters).
const char* SettingsFile(const char* iniPath, char* buf) { return iniPath ? iniPath : QvGetSettingsPath(buf); }
}  // namespace

void QvSetIsSendAudio(int value, const char* iniPath) {
    char buf[260];
    const char* path = SettingsFile(iniPath, buf);
    CQvIniFile ini;
    // A failed load leaves an empty document. The save then writes a file holding only this
    // section.
    QvIniLoad(&ini, path);
    QvWriteProfileInt(&ini, "Config", "IsSendAudio", value);
    QvIniSave(path, &ini);
    QvIniClear(&ini);
}

int QvReadSettingString(const char* section, const char* key, char* dest, const char* def, const char* iniPath) {
    if (!dest) return 0;
    const int kDestSize = 64;
    dest[0] = '\0';
    char buf[260];
    const char* path = SettingsFile(iniPath, buf);
    CQvIniFile ini;
    QvIniLoad(&ini, path);
    // The destination is taken to hold 64 bytes.
    QvGetProfileString(&ini, section, key, dest, kDestSize);
    // Only a value that is present and not empty returns 1. Otherwise the default is copied and
    // the call returns 0.
    if (dest[0] != '\0') return 1;
    if (def) snprintf(dest, kDestSize, "%s", def);
    return 0;
}

int QvReadSettingInt(const char* section, const char* key, int* dest, int def, const char* iniPath) {
    if (!dest) return 0;
    char buf[260];
    const char* path = SettingsFile(iniPath, buf);
    CQvIniFile ini;
    QvIniLoad(&ini, path);
    const std::string* value = FindValue(&ini, section, key);
    // An empty value counts as a missing one.
    if (value && !value->empty()) {
        *dest = ToInt(value->c_str());
        return 1;
    }
    *dest = def;
    return 0;
}

char* QvCutComment(char* text) {
    if (!text) return text;
    // Cuts the text in place at the first ';', even one that sits inside a value.
    char* semi = strchr(text, ';');
    if (semi) *semi = '\0';
    return text;
}
