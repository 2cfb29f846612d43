// castsender: the desktop casting sender with its window.
//   castsender [--log [FILE]]
// --log keeps the program's log (info and above): in FILE, or on the standard error without
// one. Without it nothing is logged.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "AVClient.h"
#include "QvCommon.h"
#include "QvOwner.h"
#include "log4z.h"

namespace {

// Lines of the main logger at info level and above, on the console stream, which is sent
// to the file (or to the standard error).
bool EnableLog(const char* path) {
    if (path) {
        // The log holds receiver addresses and cast codes: a file made here is its user's
        // alone; one that exists keeps its mode and is appended to.
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0 || (fd != STDOUT_FILENO && dup2(fd, STDOUT_FILENO) < 0)) {
            fprintf(stderr, "castsender: cannot write the log to %s: %s\n", path, strerror(errno));
            if (fd >= 0) close(fd);
            return false;
        }
        if (fd != STDOUT_FILENO) close(fd);
    } else if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        return false;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char settings[260] = {0};
    QvGetSettingsPath(settings);
    CQvLog::Init(settings);
    tavrin::log4z::ILog4zManager* log = tavrin::log4z::ILog4zManager::GetInstance();
    log->SetLoggerOutFile(tavrin::log4z::LOG4Z_MAIN_LOGGER_ID, false);
    log->SetLoggerDisplay(tavrin::log4z::LOG4Z_MAIN_LOGGER_ID, true);
    log->SetLoggerLevel(tavrin::log4z::LOG4Z_MAIN_LOGGER_ID, LOG_INFO);
    log->EnableLogger(tavrin::log4z::LOG4Z_MAIN_LOGGER_ID, true);
    return log->Start();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--log") != 0) continue;
        const char* path = i + 1 < argc && argv[i + 1][0] != '-' ? argv[i + 1] : nullptr;
        if (!EnableLog(path)) return 1;
        break;
    }
    // A call's big blocks (the encoder's and scaler's pictures) then come from mappings of
    // their own, so their memory goes back to the system when a call ends.
    QvSetAllocatorMapThreshold();
    CAVClientApp app(argc, argv);
    app.InitInstance();
    int code = app.ExitInstance();
    tavrin::log4z::ILog4zManager::GetInstance()->Stop();
    return code;
}
