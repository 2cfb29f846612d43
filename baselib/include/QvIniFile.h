// The in-memory ini document: ordered sections of key=value entries and comment lines,
// loaded from a text file, queried and changed, and written back when changed. A file
// may start with a UTF-8 byte-order mark and end its lines with CR LF, LF or CR alone.
// A save writes back every line it has no reason to change exactly as it was read: lines
// the document does not understand (entries before the first section, headers without
// ']', other text, a line holding a NUL byte), section headers with whatever stood around
// the brackets, and entries whose key and value are still the ones read (blanks, a NUL
// byte and all), each where it stood, and the mark. Entries added or changed are written
// as key=value; comments and blank lines are not written back. Lines end in CR LF.
#pragma once

#include <string>
#include <utility>
#include <vector>

// An entry as it was read, with its line.
struct QvIniReadEntry {
    std::string key;
    std::string value;
    std::string line;
};

struct QvIniSection {
    std::string name;
    std::string header;  // the header line as read; empty for a section added since
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> comments;
    // Lines not understood, each with the number of entries that stood before it.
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
    std::vector<std::string> leadingLines;  // lines not understood before the first section
    bool utf8Mark = false;                  // the file began with a UTF-8 byte-order mark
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

// The settings file next to the executable (QvGetSettingsPath).
void QvSetIsSendAudio(int value);
// dest holds 64 bytes. 1 when found non-empty, else the default (when given) and 0.
int QvReadSettingString(const char* section, const char* key, char* dest, const char* def);
int QvReadSettingInt(const char* section, const char* key, int* dest, int def);

// Cuts the text at its first ';'.
char* QvCutComment(char* text);
