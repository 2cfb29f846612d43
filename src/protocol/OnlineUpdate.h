// The online update: once per run the update thread compares the update server's
// version with the program's own, downloads a newer installer next to the executable,
// asks the user through a hook and, on consent, launches the installer, stops the receiver
// beside it and asks the program to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Results of CheckForUpdate.
enum {
    UPDATE_ACCEPTED = 0,
    // libcurl cannot be set up, or the first request finds no way out of the machine (no
    // address for the server's name or the proxy's, no route to either, a proxy setting libcurl
    // refuses).
    UPDATE_OFFLINE = 1,
    // A server file cannot be had: the server or the proxy refused, answered with an error or
    // cut the reply, the limit ran out, or a later request failed.
    UPDATE_OPEN_FAILED = 2,
    UPDATE_EMPTY_FILE = 3,
    UPDATE_DOWNLOAD_FAILED = 4,
    UPDATE_NO_OWN_VERSION = 5,
    UPDATE_NOT_REQUIRED = 6,
    UPDATE_DECLINED = 7,
};

// Limits of the online update's transfers: connecting (ms; the look-up of the server's name,
// or of the proxy's, is within it: libcurl's own threaded look-up, every address of both
// families tried in turn), reading a text file (ms), how long the installer download may stall
// (s), the installer's largest size (an installer of the program is a few tens of megabytes),
// the rate below which a transfer counts as stalling, and how long the whole installer download
// may take (ms). The check and the transfers below take them as their last argument; the
// program uses these defaults.
struct UpdateLimits {
    int connectMs = 3000;
    int textMs = 10000;
    int stallSeconds = 30;
    long long installerMaxBytes = 64LL * 1024 * 1024;
    long minBytesPerSecond = 1024;
    long long downloadMs = 20LL * 60 * 1000;
    // When given: once it is set, a transfer under way gives up within 100 ms, in the server
    // name's look-up too (the program is leaving), and what it downloaded is not kept.
    const std::atomic<bool>* abandon = nullptr;
};

// From Yes to the program's end request: the time the installer is given to start.
constexpr uint32_t kInstallerStartMs = 500;

// Asks the user (caption, text); true for yes. Without a hook the update is declined.
typedef bool (*UpdateAskUserFunc)(const char* caption, const char* text, void* user);
// Asks the program to end with the exit code.
typedef void (*UpdateQuitFunc)(int exitCode, void* user);
// After Yes, on the thread that then tells the last receiver to stop: returns once the stop
// may go, when what the program sent that receiver before has ended (within the program's
// own leaving time).
typedef void (*UpdateBeforeStopFunc)(void* user);
void SetUpdateHooks(UpdateAskUserFunc ask, UpdateQuitFunc quit, void* user, UpdateBeforeStopFunc beforeStop = nullptr);

// The update thread's procedure: runs the check and logs its result. Returns 0.
int softwareUpdate(void* arg, const UpdateLimits& limits = UpdateLimits(), const char* downloadDir = nullptr);
// The check against the program's own version (GetOwnFileVersion of the executable). The
// installer is downloaded into downloadDir (with its trailing '/'; null: the executable's
// directory).
int CheckForUpdate(const UpdateLimits& limits = UpdateLimits(), const char* downloadDir = nullptr);
// The same check against the given own version; an empty one gives UPDATE_NO_OWN_VERSION.
int CheckForUpdateAgainst(const std::string& ownVersion, const UpdateLimits& limits = UpdateLimits(),
                          const char* downloadDir = nullptr);

// The update server as "name" or "name:port" (QV_UPDATE_SERVER overrides the built-in one).
std::string UpdateServerHost();
// The URL of a file below the server's "/pelvane/" path.
std::string UpdateFileUrl(const char* fileName);
// Reads a text file of the server: at most 4095 bytes. False when it cannot be fetched
// (no address, no connection to the server or the proxy, a reply cut inside its header, a
// status other than 2xx such as a proxy's 407), said at the info level with the check's result
// it stands for; then *noWayOut, when given (the check's first request), tells whether the
// request found no way out of the machine (as UPDATE_OFFLINE says; else UPDATE_OPEN_FAILED).
bool ReadUpdateText(const std::string& url, std::string* text, const UpdateLimits& limits = UpdateLimits(),
                    bool* noWayOut = nullptr);
// Downloads the resource into localPath; true only after a whole header, a 2xx status
// and the whole announced length (without a length, at least one byte), within the
// installer cap and the download time, without stalling and unabandoned; any other outcome
// is logged. The bytes go to a
// temporary file beside localPath that takes its name only when whole: a failed
// download leaves no file behind.
bool DownloadToFile(const std::string& url, const char* localPath, const UpdateLimits& limits = UpdateLimits());

// The transfers leave the server's name and the proxy to libcurl: the proxy the environment
// names as libcurl reads it (http_proxy, all_proxy and their exceptions in no_proxy), an
// internationalised name converted as a name service needs it.

// Whether the update server can be reached: a connection to it (QV_UPDATE_SERVER or the
// built-in host) within the connect time.
bool IsInternetConnected(const UpdateLimits& limits = UpdateLimits());
// A resource of the update server, open for reading chunk by chunk.
struct UpdateUrl;
// Sends the request and waits for the reply's header; null (and a log line) when the
// server cannot be reached, the header is cut short or the status is not 2xx.
UpdateUrl* OpenUpdateUrl(const std::string& url, const UpdateLimits& limits = UpdateLimits());
void CloseUpdateUrl(UpdateUrl* url);
// One read of up to kUrlChunkBytes bytes into buf: true when bytes came (*got of them);
// false, with *got 0, at the end of the resource or when the transfer failed (logged).
constexpr size_t kUrlChunkBytes = 4096;
bool ReadUrlChunk(UpdateUrl* url, char* buf, size_t* got);
// Dispatches the calling thread's pending events; false when a quit request to the
// application was among them (it goes on to the application as well; only its own thread
// sees it).
bool PumpMessages();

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

// Server file names (below "/pelvane/").
extern const char* const kUpdateVersionFile;
extern const char* const kUpdateInfoFile;
extern const char* const kUpdateInstallerFile;
