// The online update: once per run the update thread compares the update server's
// version with the program's own, downloads a newer installer next to the executable,
// asks the user through a hook and, on consent, stops the receiver, launches the
// installer and asks the program to end.
#pragma once

#include <cstdint>
#include <string>

// Results of CheckForUpdate.
enum {
    UPDATE_ACCEPTED = 0,
    UPDATE_OFFLINE = 1,
    UPDATE_OPEN_FAILED = 2,
    UPDATE_EMPTY_FILE = 3,
    UPDATE_DOWNLOAD_FAILED = 4,
    UPDATE_NO_OWN_VERSION = 5,
    UPDATE_NOT_REQUIRED = 6,
    UPDATE_DECLINED = 7,
};

// Asks the user (caption, text); true for yes. Without a hook the update is declined.
typedef bool (*UpdateAskUserFunc)(const char* caption, const char* text, void* user);
// Asks the program to end with the exit code.
typedef void (*UpdateQuitFunc)(int exitCode, void* user);
void SetUpdateHooks(UpdateAskUserFunc ask, UpdateQuitFunc quit, void* user);

// The update thread's procedure: runs the check and logs its result. Returns 0.
int softwareUpdate(void* arg);
// The check against the program's own version (GetOwnFileVersion of the executable).
int CheckForUpdate();
// The same check against the given own version; an empty one gives UPDATE_NO_OWN_VERSION.
int CheckForUpdateAgainst(const std::string& ownVersion);

// The update server as "name" or "name:port" (QV_UPDATE_SERVER overrides the built-in one).
std::string UpdateServerHost();
// The URL of a file below the server's "/pelvane/" path.
std::string UpdateFileUrl(const char* fileName);
// Reads a text file of the server: at most 4095 bytes. False when it cannot be fetched
// (no connection, a status other than 2xx).
bool ReadUpdateText(const std::string& url, std::string* text);
// Downloads the resource into localPath; true only after a 2xx status and the whole
// announced length, within the installer cap, without stalling. The bytes go to a
// temporary file beside localPath that takes its name only when whole: a failed
// download leaves no file behind.
bool DownloadToFile(const std::string& url, const char* localPath);

// The program's own version, the build's project version ("a.b.c.d", "a.b" when the low
// half is 0), empty on failure.
std::string GetOwnFileVersion(const char* exePath);
std::string FormatFileVersion(uint32_t versionMS, uint32_t versionLS);
std::string GetModulePath();
// 1 when first is newer, -1 older, 0 equal; -21 / -22 when first / second is malformed.
int CompareVersion(const std::string& first, const std::string& second);
// A new[] copy in the ANSI code page (UTF-8 here); the caller frees it with delete[].
char* CStringToAnsi(const std::string& text);

// Launches g_strUpdateInstallerPath. Returns 0.
int RunInstallerThread(void* arg);
// Starts the installer as a new process; its pid, or -1.
int SpawnInstaller(const char* path);
extern std::string g_strUpdateInstallerPath;

// Time limits: connecting (3000 ms), a text file (10000 ms), and how long the
// installer download may stall (30 s). Tests shorten them.
void UpdateSetTimeouts(int connectMs, int textMs, int stallSeconds);

// The installer download: at most this many bytes (an installer of the program is a
// few tens of megabytes), and slower than this many bytes per second for the stall
// time counts as a stall. Tests lower them; 0 restores the default.
constexpr long long kInstallerMaxBytes = 64LL * 1024 * 1024;
constexpr long kDownloadMinBytesPerSecond = 1024;
void UpdateSetDownloadLimits(long long maxBytes, long minBytesPerSecond);

// Server file names (below "/pelvane/").
extern const char* const kUpdateVersionFile;
extern const char* const kUpdateInfoFile;
extern const char* const kUpdateInstallerFile;
