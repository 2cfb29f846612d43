// The settings file next to the executable: the video and transport settings read with
// their ranges and defaults, the cast-code history, and the check that the screen
// grabbing input the virtual camera reads is available.
#pragma once

#include <string>
#include <vector>

#include "QvStreamParams.h"

struct ClientSettings {
    VideoEncodeParams video;
    TransParams trans;
    int nFrameRate;          // as video.nFrameRate
    int nEncodeLevel;        // as video.nQuality
    int bHWEnable;           // as video.nHardware
    int nNackRead;           // the "FecEnableNack" value as read (for the summary log)
    int bCaptureUpStream;    // record the outgoing stream
    char szRemoteIp[64];     // initial receiver address, empty or a dotted IPv4 address
    char szTsDir[260];       // recording directory ("<exe dir>/ts/") when recording
};

// Reads section "Config" of the file (null: the settings file next to the executable).
// A missing file gives every default. The recording directory is "ts/" in the file's folder.
void ReadClientSettings(const char* iniPath, ClientSettings* out);

// The last item of the cast-code box when the history has entries; choosing it clears.
extern const char* const kClearHistoryItem;
// History entries are kept newest first; at most this many are saved.
constexpr int kHistorySaveMax = 11;
// At most this many entries are loaded into the cast-code box.
constexpr int kHistoryCountMax = 64;

// The entries His_1 .. His_Count of section "History" that the file holds, in order
// (empty values included; a key that is missing adds nothing).
std::vector<std::string> HistoryLoad(const char* iniPath);
// Puts text first, keeps up to ten older entries that differ from it, and saves (the
// file is created when missing; every line of it the ini document did not understand
// is written back). False for an empty text or when saving failed.
bool HistorySave(const char* iniPath, const char* text);
// Empties every His_i the file holds and sets "Count" to 0. False when saving failed.
bool HistoryClear(const char* iniPath);

// Checks that the screen grabbing input is available; the result is only logged by
// the caller's side. True when it is.
bool RegisterScreenCaptureDll();
