// The in-memory ini document: ordered sections of key=value entries and comment lines,
// loaded from a text file, queried and changed, and written back when changed. A file
// may start with a UTF-8 byte-order mark and end its lines with CR LF, LF or CR alone.
// A save writes back every line it does not change exactly as it was read, line end
// included: comments, blank lines and lines of blanks, lines the document does not
// understand (entries before the first section, headers without ']', other text, a line
// holding a NUL byte), section headers with whatever stood around the brackets, entries
// whose key and value are still the ones read, a last line without a line end, and the
// mark. An entry changed since is written as key=value with the line end it had; entries
// added follow the last entry read of their section (its header when it had none) and
// new sections come last, with the line end of the file's first line (LF when it has
// none, as in a new file).
#pragma once

#include <string>
#include <utility>
#include <vector>

// An entry as it was read, with its line (line end included).
struct QvIniReadEntry {
    std::string key;
    std::string value;
    std::string line;
};

struct QvIniSection {
    std::string name;
    std::string header;  // the header line as read, line end included; empty for a section added since
    std::vector<std::pair<std::string, std::string>> entries;
    // Every other line (comments, blank lines, lines not understood) as read, line end
    // included, each with the number of entries that stood before it.
    std::vector<std::pair<size_t, std::string>> keptLines;
    // The entries as read, in step with entries: an entry that still holds the key and
    // value of its read entry is written back as that line.
    std::vector<QvIniReadEntry> readEntries;
};

class CQvIniFile {
public:
    CQvIniFile();
    ~CQvIniFile();

    std::vector<QvIniSection> sections;
    std::vector<std::string> leadingLines;  // the lines before the first section, line ends included
    bool utf8Mark = false;                  // the file began with a UTF-8 byte-order mark
    std::string lineEnd;                    // the end of the first line that had one; empty: none yet
    char path[256];
    bool dirty;
};

// Status results: 0 success, 1 failure.
int QvIniLoad(CQvIniFile* ini, const char* filePath);
// Parses text already in memory as QvIniLoad parses a file (path left unset).
int QvIniLoadFromText(CQvIniFile* ini, const char* text, size_t len);
int QvIniSave(const char* filePath, CQvIniFile* ini);
// The text a save writes.
std::string QvIniText(const CQvIniFile* ini);
void QvIniClear(CQvIniFile* ini);
void QvIniReset(CQvIniFile* ini);

// Length of the text in dest after the call; 0 (dest untouched) when the key is missing.
int QvGetProfileString(CQvIniFile* ini, const char* section, const char* key, char* dest, int size);
int QvGetProfileInt(CQvIniFile* ini, const char* section, const char* key, int def);
float QvGetProfileFloat(CQvIniFile* ini, const char* section, const char* key, float def);
void QvWriteProfileString(CQvIniFile* ini, const char* section, const char* key, const char* value);
void QvWriteProfileInt(CQvIniFile* ini, const char* section, const char* key, int value);
void QvWriteProfileFloat(CQvIniFile* ini, const char* section, const char* key, float value);
void QvDeleteProfileSection(CQvIniFile* ini, const char* section);
void QvDeleteProfileKey(CQvIniFile* ini, const char* section, const char* key);

// The settings file at iniPath (null: the one next to the executable, QvGetSettingsPath).
void QvSetIsSendAudio(int value, const char* iniPath = nullptr);
// dest holds 64 bytes. 1 when found non-empty, else the default (when given) and 0.
int QvReadSettingString(const char* section, const char* key, char* dest, const char* def,
                        const char* iniPath = nullptr);
int QvReadSettingInt(const char* section, const char* key, int* dest, int def, const char* iniPath = nullptr);

// Cuts the text at its first ';'.
char* QvCutComment(char* text);
