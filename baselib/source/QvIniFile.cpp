#include "QvIniFile.h"
int QvIniLoad(CQvIniFile* ini, const char* filePath) { return {}; }
int QvIniLoadFromText(CQvIniFile* ini, const char* text, size_t len) { return {}; }
int QvIniSave(const char* filePath, CQvIniFile* ini) { return {}; }
void QvIniClear(CQvIniFile* ini) {  }
void QvIniReset(CQvIniFile* ini) {  }
int QvGetProfileString(CQvIniFile* ini, const char* section, const char* key, char* dest, int size) { return {}; }
int QvGetProfileInt(CQvIniFile* ini, const char* section, const char* key, int def) { return {}; }
float QvGetProfileFloat(CQvIniFile* ini, const char* section, const char* key, float def) { return {}; }
void QvWriteProfileString(CQvIniFile* ini, const char* section, const char* key, const char* value) {  }
void QvWriteProfileInt(CQvIniFile* ini, const char* section, const char* key, int value) {  }
void QvWriteProfileFloat(CQvIniFile* ini, const char* section, const char* key, float value) {  }
void QvDeleteProfileSection(CQvIniFile* ini, const char* section) {  }
void QvDeleteProfileKey(CQvIniFile* ini, const char* section, const char* key) {  }
void QvSetIsSendAudio(int value) {  }
int QvReadSettingString(const char* section, const char* key, char* dest, const char* def) { return {}; }
int QvReadSettingInt(const char* section, const char* key, int* dest, int def) { return {}; }
char* QvCutComment(char* text) { return {}; }
CQvIniFile::CQvIniFile() : path{}, dirty(false) {}
CQvIniFile::~CQvIniFile() {}
