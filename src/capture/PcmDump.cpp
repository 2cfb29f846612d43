/*
 * Dumps lazily: the constructor only builds the path, the first Write opens the file, and each
 * Write appends and flushes under the mutex. A failure to open or write sets a sticky flag, after
 * which Write returns at once; the destructor closes a file left open.
 */
#include "PcmDump.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log4z.h"

CPcmDump::CPcmDump(std::string dir) : m_pFile(nullptr), m_bFailed(false) {
    if (dir.empty()) return;
    // A folder without a trailing slash, such as "/tmp", still gives "/tmp/back.pcm".
    if (dir.back() != '/') dir += '/';
    m_strPath = dir + kFileName;
}

CPcmDump::~CPcmDump() {
    if (m_pFile) fclose(m_pFile);
}

void CPcmDump::Write(const uint8_t* data, int len) {
    if (!Enabled() || !data || len <= 0) return;
    std::lock_guard<std::mutex> lk(m_mutex);
    if (m_bFailed) return;
    if (!m_pFile) {
        m_pFile = fopen(m_strPath.c_str(), "wb");
        if (!m_pFile) {
            m_bFailed = true;
            LOGE("g_hBackPcmOutfile == INVALID_HANDLE_VALUE");
            LOGE("The sound dump %s cannot be created: %s", m_strPath.c_str(), strerror(errno));
            return;
        }
    }
    // Flushed at every chunk, so the file holds the sound up to the last chunk also when
    // the program does not end normally.
    if (fwrite(data, 1, (size_t)len, m_pFile) != (size_t)len || fflush(m_pFile) != 0) {
        m_bFailed = true;
        LOGE("The sound dump %s cannot be written: %s", m_strPath.c_str(), strerror(errno));
        fclose(m_pFile);
        m_pFile = nullptr;
    }
}

std::string CPcmDump::DirFromEnvironment() {
    const char* dir = getenv(kDirVariable);
    return dir ? dir : "";
}
