/*
 * Reads the client's ini file into a ClientSettings and keeps the cast-code history in the same
 * file. Each public function loads the whole file into a fresh CQvIniFile and works on that copy,
 * so nothing is shared between calls; the history writers save the whole document back.
 * Out-of-range video values fall back to their defaults with a log line, while the quality, FEC
 * and group values are clamped instead. History entries live under "History" as His_1, His_2 and
 * so on, bounded by that section's "Count" key.
 */
#include "ClientSettings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QvCommon.h"
#include "QvIniFile.h"
#include "QvScreenInput.h"
#include "QvSocket.h"
#include "log4z.h"

const char* const kClearHistoryItem = "清空历史记录……";

namespace {

// A null path means the default settings file; the text QvGetSettingsPath returns from the
// 260-byte buffer is copied into the result string.
std::string SettingsPath(const char* iniPath) {
    if (iniPath) return iniPath;
    char buf[260] = {0};
    return QvGetSettingsPath(buf);
}

// Out-of-range values are replaced, not clamped: a VideoTransWidth of 2000 lies outside 176..1920,
// so it is logged and 320 is used.
int Ranged(int value, int lo, int hi, int def, const char* fmt) {
    if (value >= lo && value <= hi) return value;
    // fmt names the key; its two numbers are the value read and the default.
    QV_LOG(LOG_INFO, fmt, value, def);
    return def;
}

// The value taken as unsigned and clamped (so a negative value gives the top).
int ClampUnsigned(int value, unsigned lo, unsigned hi) {
    // The cast turns a negative value into a huge one: a FecRedunRatio of -5 becomes 100, while 5
    // becomes 10.
    unsigned v = static_cast<unsigned>(value);
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return static_cast<int>(v);
}

}  // namespace

void ReadClientSettings(const char* iniPath, ClientSettings* out) {
    // Zeroing first leaves szRemoteIp and szTsDir empty and every flag 0 wherever the code below
    // sets nothing.
    memset(out, 0, sizeof(*out));
    std::string path = SettingsPath(iniPath);
    CQvIniFile ini;
    QvIniLoad(&ini, path.c_str());  // a missing file leaves every default
    const char* sec = "Config";

    int width = Ranged(QvGetProfileInt(&ini, sec, "VideoTransWidth", 320), 176, 1920, 320,
                       "VideoTransWidth:%d in ini file is invalid, use default:%d!!!!!");
    int height = Ranged(QvGetProfileInt(&ini, sec, "VideoTransHeight", 240), 144, 1080, 240,
                        "VideoTransHeight:%d in ini file is invalid, use default:%d!!!!!");
    int bitrate = Ranged(QvGetProfileInt(&ini, sec, "VideoBitrate", 150), 50, 8000, 150,
                         "VideoBitrate:%d in ini file is invalid, use default:%d!!!!!");
    int frameRate = Ranged(QvGetProfileInt(&ini, sec, "ViceFrameRate", 30), 1, 30, 30,
                           "VideoFramerate:%d in ini file is invalid, use default:%d!!!!!");

    // 63 is passed for the 64-byte field, one byte short of its size.
    QvGetProfileString(&ini, sec, "RemoteIpAddr", out->szRemoteIp, 63);
    // An empty address is kept. Any other text that single_IsAddress rejects is wiped, so callers
    // see an empty field.
    if (out->szRemoteIp[0] && !single_IsAddress(out->szRemoteIp)) {
        LOGI("Remote Ipaddr form ini file :%s is invalid!", out->szRemoteIp);
        memset(out->szRemoteIp, 0, sizeof(out->szRemoteIp));
    }

    int level = QvGetProfileInt(&ini, sec, "EncodeQualityLevel0to7", 1);
    // Unlike Ranged, out-of-range levels are clamped: 9 gives 7 and -2 gives 0.
    level = level < 0 ? 0 : (level > 7 ? 7 : level);
    int hw = QvGetProfileInt(&ini, sec, "HWEnable", 1) != 0 ? 1 : 0;

    TransParams& t = out->trans;
    int ratio = QvGetProfileInt(&ini, sec, "FecRedunRatio", 30);
    // A ratio of 0 selects automatic FEC with 30 as its ratio. Any other value is a fixed ratio
    // clamped to 10..100.
    if (ratio == 0) {
        t.nFecMethod = FEC_METHOD_AUTO;
        t.nFecRatio = 30;
    } else {
        t.nFecMethod = FEC_METHOD_FIX;
        t.nFecRatio = ClampUnsigned(ratio, 10, 100);
    }
    // This is checked after the ratio, so a disabled FEC always ends as a fixed ratio of 0,
    // whatever FecRedunRatio says.
    if (QvGetProfileInt(&ini, sec, "FecEnable", 1) == 0) {
        t.nFecMethod = FEC_METHOD_FIX;
        t.nFecRatio = 0;
    }
    // A group size of 100 becomes 76, and 4 becomes 8.
    t.nFecGroup = ClampUnsigned(QvGetProfileInt(&ini, sec, "FecGroupSize", 28), 8, 76);
    out->nNackRead = QvGetProfileInt(&ini, sec, "FecEnableNack", 0);
    t.bNack = out->nNackRead != 0 ? 1 : 0;

    out->bCaptureUpStream = QvGetProfileInt(&ini, sec, "CaptureUpStream", 0) != 0 ? 1 : 0;
    if (out->bCaptureUpStream) {
        // Beside the settings file, which is next to the executable.
        const std::string dir = QvModuleDirOf(path);
        // A directory too long for "ts/" behind it, or none known, gets no recording
        // directory at all rather than a cut or relative path that names another place.
        size_t n = dir.size();
        // The name needs n + 3 bytes plus a terminator, so n may be at most 256 for the 260-byte
        // field. The 4-byte copy brings the terminator of "ts/" along.
        if (n > 0 && n + 3 < sizeof(out->szTsDir)) {
            memcpy(out->szTsDir, dir.data(), n);
            memcpy(out->szTsDir + n, "ts/", 4);
            QvCreateDir(out->szTsDir);
        } else {
            LOGE("Module dir:%s is unknown or too long for the recording directory!", dir.c_str());
        }
    }

    // The three single fields below repeat values held in video, so both are filled from the same
    // locals.
    out->video = VideoEncodeParams{width, height, frameRate, bitrate, level, hw};
    out->nFrameRate = frameRate;
    out->nEncodeLevel = level;
    out->bHWEnable = hw;

    LOGI("RemoteIp:%s Bitrate:%d  WxH:%dx%d  FrameRate:%d!", out->szRemoteIp, bitrate, width, height, frameRate);
    LOGI("FixFec:%d  RedunRatio:%d  Group:%d NackEnable:%d HWenable:%d  EncodeLevel:%d!", t.nFecMethod, t.nFecRatio,
         t.nFecGroup, out->nNackRead, hw, level);
}

namespace {

// Entry i is stored under the key "His_i", for example "His_3".
std::string HistoryKey(int i) {
    char key[32];
    snprintf(key, sizeof(key), "%s_%d", "His", i);
    return key;
}

// The indexes i of the keys His_i (1 <= i <= "Count") that the file holds, in order:
// a hand-edited "Count" far beyond the entries costs nothing and adds no empty ones.
std::vector<int> HistoryIndexes(CQvIniFile* ini) {
    int count = QvGetProfileInt(ini, "History", "Count", 0);
    std::vector<int> found;
    for (const auto& sec : ini->sections) {
        if (sec.name != "History") continue;
        for (const auto& kv : sec.entries) {
            if (kv.first.compare(0, 4, "His_") != 0) continue;
            long i = strtol(kv.first.c_str() + 4, nullptr, 10);
            // Rebuilding the key rejects names that strtol reads as a number but that are not
            // spelled the canonical way: "His_03" parses to 3 yet differs from "His_3", and
            // "His_2x" parses to 2. Indexes above Count are ignored.
            if (i >= 1 && i <= count && HistoryKey(static_cast<int>(i)) == kv.first)
                found.push_back(static_cast<int>(i));
        }
    }
    // Sorting and removing duplicates covers a key repeated within the section, or several
    // "History" sections.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::string HistoryValue(CQvIniFile* ini, int i) {
    // Each value is read through a 256-byte buffer.
    char value[256] = {0};
    QvGetProfileString(ini, "History", HistoryKey(i).c_str(), value, sizeof(value));
    return value;
}

}  // namespace

std::vector<std::string> HistoryLoad(const char* iniPath) {
    std::string path = SettingsPath(iniPath);
    CQvIniFile ini;
    QvIniLoad(&ini, path.c_str());
    std::vector<std::string> list;
    for (int i : HistoryIndexes(&ini)) {
        // Loading stops after 64 entries, even when Count and the file allow more.
        if (list.size() >= static_cast<size_t>(kHistoryCountMax)) break;
        list.push_back(HistoryValue(&ini, i));
    }
    return list;
}

bool HistorySave(const char* iniPath, const char* text) {
    // A null or empty text is refused before the file is touched.
    if (!text || !*text) return false;
    std::string path = SettingsPath(iniPath);
    CQvIniFile ini;
    QvIniLoad(&ini, path.c_str());  // when the file is missing the save below creates it
    std::vector<std::string> list{text};
    std::vector<int> older = HistoryIndexes(&ini);
    // Only the first ten indexes are examined, and a copy of text among them is skipped, so the
    // list holds at most eleven entries. With His_1..His_11 on file and text equal to His_2, the
    // list is text, His_1, His_3..His_10: ten entries and Count 10. His_11 stays in the file but
    // lies beyond Count, so it is no longer loaded.
    for (size_t k = 0; k < older.size() && k < kHistorySaveMax - 1; ++k) {
        std::string value = HistoryValue(&ini, older[k]);
        if (value != text) list.push_back(value);
    }
    // Entries are rewritten from His_1 in list order, so the newest text is always His_1.
    for (size_t i = 0; i < list.size(); ++i)
        QvWriteProfileString(&ini, "History", HistoryKey(static_cast<int>(i) + 1).c_str(), list[i].c_str());
    QvWriteProfileInt(&ini, "History", "Count", static_cast<int>(list.size()));
    return QvIniSave(path.c_str(), &ini) == 0;
}

bool HistoryClear(const char* iniPath) {
    std::string path = SettingsPath(iniPath);
    CQvIniFile ini;
    QvIniLoad(&ini, path.c_str());
    // Values are emptied rather than removed; Count 0 alone already makes HistoryIndexes find
    // nothing.
    for (int i : HistoryIndexes(&ini)) QvWriteProfileString(&ini, "History", HistoryKey(i).c_str(), "");
    QvWriteProfileInt(&ini, "History", "Count", 0);
    return QvIniSave(path.c_str(), &ini) == 0;
}

bool RegisterScreenCaptureDll() {
    const char* name = QvScreenInputName();
    // Nothing is registered here: the result only reflects QvScreenInputAvailable, and both
    // outcomes are logged with the input's name.
    if (!QvScreenInputAvailable()) {
        LOGE("Registry Dll:%s failed! file not exist!", name);
        return false;
    }
    LOGI("Registry Dll:%s success!", name);
    return true;
}
