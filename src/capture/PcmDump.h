// Debug dump of the captured sound: every chunk the capture delivers, appended as it comes
// (raw interleaved 16-bit PCM) to "back.pcm" in a folder the user names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class CPcmDump {
public:
    static constexpr const char* kFileName = "back.pcm";
    // The environment variable naming the folder of the program's dump; unset or empty,
    // nothing is dumped.
    static constexpr const char* kDirVariable = "QV_PCM_DUMP_DIR";

    // Dumps into `dir`; an empty folder name switches the dump off.
    explicit CPcmDump(std::string dir);
    ~CPcmDump();
    CPcmDump(const CPcmDump&) = delete;
    CPcmDump& operator=(const CPcmDump&) = delete;

    bool Enabled() const { return !m_strPath.empty(); }
    const std::string& Path() const { return m_strPath; }
    // Appends one chunk; the first one creates the file anew. When the file cannot be
    // created or written, that is logged once and nothing more is dumped. Any thread.
    void Write(const uint8_t* data, int len);

    // The folder kDirVariable names now ("" when it is unset): the program's dump is made
    // with it by the owner of the sound capture, which keeps it for as long as it captures.
    static std::string DirFromEnvironment();

private:
    std::mutex m_mutex;
    std::string m_strPath;
    FILE* m_pFile;
    bool m_bFailed;
};
