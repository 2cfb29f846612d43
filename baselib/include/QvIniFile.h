// The in-memory ini document: ordered sections of key=value entries and comment lines,
// loaded from a text file, queried and changed, and written back when changed.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct QvIniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> comments;
};

class CQvIniFile {
public:
    CQvIniFile();
    ~CQvIniFile();

    std::vector<QvIniSection> sections;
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
