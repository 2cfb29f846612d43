/*
 * Installs an FFmpeg log callback that forwards only warnings, errors and fatal messages to the
 * program's main logger, with line ends trimmed and an "ffmpeg:" tag added.
 */
#include "QvFfmpegLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "log4z.h"

namespace {

void FfmpegLog(void* avcl, int level, const char* fmt, va_list vl) {
    // FFmpeg's levels grow as messages get less severe, so anything numerically above a warning is
    // dropped here.
    if (level > AV_LOG_WARNING) return;  // info, verbose and debug chatter stays out
    const int ours = level <= AV_LOG_FATAL ? LOG_FATAL : (level <= AV_LOG_ERROR ? LOG_ERROR : LOG_WARN);
    if (!tavrin::log4z::ILog4zManager::GetInstance()->AcceptsLog(tavrin::log4z::LOG4Z_MAIN_LOGGER_ID, ours)) return;
    char line[1024];
    int prefix = 1;
    // prefix starts at 1 so that FFmpeg puts the context's name in front of this line.
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof(line), &prefix);
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (n == 0) return;
    QV_LOG(ours, "ffmpeg: %s", line);
}

}  // namespace

void QvRouteFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&FfmpegLog); });
}
