// The in-memory ini document: ordered sections of key=value entries and comment lines,
// loaded from a text file, queried and changed, and written back when changed. A file
// may start with a UTF-8 byte-order mark and end its lines with CR LF, LF or CR alone.
// Lines the document does not understand (entries before the first section, headers
// without ']', other text) and the mark are written back by a save exactly as they were
// read, where they stood; comments are not written back.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct QvIniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> comments;
    // Lines not understood, each with the number of entries that stood before it.
    std::vector<std::pair<size_t, std::string>> keptLines;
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
