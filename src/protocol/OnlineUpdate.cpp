#include "OnlineUpdate.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <curl/curl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "CharsetHelpers.h"
#include "ProtocolManager.h"
#include "QvCommon.h"
#include "QvProcess.h"
#include "QvVersion.h"
#include "log4z.h"


const char* const kUpdateVersionFile = "quillmothPelvaneVersion.ini";
const char* const kUpdateInfoFile = "quillmothPelvaneUpdateInfo.txt";
const char* const kUpdateInstallerFile = "晴岚远帆投屏发送端.exe";

std::string g_strUpdateInstallerPath;

namespace {

constexpr const char* kUpdateDefaultHost = "update.cast.example.com";
// The program's own version from the build, four 16-bit fields.
constexpr uint32_t kOwnVersionMS = (uint32_t{QV_VERSION_MAJOR} << 16) | uint32_t{QV_VERSION_MINOR};
constexpr uint32_t kOwnVersionLS = (uint32_t{QV_VERSION_PATCH} << 16) | uint32_t{QV_VERSION_TWEAK};

std::mutex g_hookLock;
UpdateAskUserFunc g_ask = nullptr;
UpdateQuitFunc g_quit = nullptr;
UpdateBeforeStopFunc g_beforeStop = nullptr;
void* g_hookUser = nullptr;

struct TextSink {
    std::string* text;
};

size_t WriteText(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    size_t bytes = size * n;
    size_t room = 4095 - sink->text->size();
    sink->text->append(data, std::min(room, bytes));
    // Only the first 4095 bytes are used; stop the transfer once they are in.
    return sink->text->size() >= 4095 ? 0 : bytes;
}

struct FileSink {
    FILE* file;
    long long written;
    long long max;
    bool tooLarge;
};

// Follows the reply's header lines: whole once the empty line that ends the last header
// block (after any interim 1xx block) has come.
size_t WatchHeader(char* data, size_t size, size_t n, void* user) {
    auto* whole = static_cast<bool*>(user);
    size_t bytes = size * n;
    if (bytes >= 5 && memcmp(data, "HTTP/", 5) == 0) *whole = false;
    if ((bytes == 2 && memcmp(data, "\r\n", 2) == 0) || (bytes == 1 && data[0] == '\n')) *whole = true;
    return bytes;
}

size_t WriteFile(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    size_t bytes = size * n;
    // A server that sends no length (or more than it announced) is stopped at the cap.
    if (sink->written + static_cast<long long>(bytes) > sink->max) {
        sink->tooLarge = true;
        return 0;
    }
    sink->written += static_cast<long long>(bytes);
    return fwrite(data, 1, bytes, sink->file);
}

// Parses up to four dotted fields as atoi would, saturating; false for none or five.
bool SplitVersion(const char* text, long long out[4]) {
    std::unique_ptr<char[]> copy(CStringToAnsi(text));  // a new[] copy, as the helpers give it
    char* ctx = nullptr;
    int fields = 0;
    for (char* tok = QvStrTok(copy.get(), ".", &ctx); tok; tok = QvStrTok(nullptr, ".", &ctx)) {
        if (fields == 4) {
            fields = 5;
            break;
        }
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(tok, &end, 10);
        if (end == tok) v = 0;  // not a number counts 0
        if (v > INT_MAX) v = INT_MAX;
        if (v < INT_MIN) v = INT_MIN;
        out[fields++] = v;
    }
    for (int i = fields; i < 4; ++i) out[i] = 0;
    return fields >= 1 && fields <= 4;
}

// libcurl's process-wide set-up, once; false when it failed. What this libcurl lacks of what
// the update relies on is said once: a look-up on a thread of its own (without it a slow name
// holds a transfer until the system answers, whatever the limits) and internationalised names.
bool CurlReady() {
    static std::once_flag curlInit;
    static CURLcode initResult = CURLE_OK;
    std::call_once(curlInit, [] {
        initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        if (!v) return;
        if (!(v->features & CURL_VERSION_ASYNCHDNS))
            LOGW("libcurl %s looks names up on the transfer's own thread: a slow name holds the update until "
                 "the system answers",
                 v->version);
        if (!(v->features & CURL_VERSION_IDN))
            LOGW("libcurl %s cannot look up internationalised names: such an update server is not reached", v->version);
    });
    return initResult == CURLE_OK;
}

// The limits as given, a value that is not positive standing for its default.
UpdateLimits Sane(const UpdateLimits& given) {
    const UpdateLimits d;
    UpdateLimits l = given;
    if (l.connectMs <= 0) l.connectMs = d.connectMs;
    if (l.textMs <= 0) l.textMs = d.textMs;
    if (l.stallSeconds <= 0) l.stallSeconds = d.stallSeconds;
    if (l.installerMaxBytes <= 0) l.installerMaxBytes = d.installerMaxBytes;
    if (l.minBytesPerSecond <= 0) l.minBytesPerSecond = d.minBytesPerSecond;
    if (l.downloadMs <= 0) l.downloadMs = d.downloadMs;
    return l;
}

bool Abandoned(const std::atomic<bool>* abandon) { return abandon && abandon->load(); }

// What a transfer keeps beside its handle until CleanupHandle: libcurl's own account of a failure.
struct TransferNotes {
    char error[CURL_ERROR_SIZE] = {0};
};

// libcurl's progress callback: a transfer gives up the moment the program leaves, in the middle
// of a look-up or a connection too.
int GiveUpWhenLeaving(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Abandoned(static_cast<const std::atomic<bool>*>(abandon)) ? 1 : 0;
}

// The variables libcurl takes a proxy from, each time a transfer starts.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// The proxies' passwords are the logger's to hide, as libcurl reads them: whatever libcurl
// says of a proxy it refuses quotes the setting.
void NoteProxySecrets() {
    for (const char* variable : kProxyVariables) tavrin::log4z::AddLogSecretsOfAddress(getenv(variable));
}

// A transfer of url, its header followed into *headerWhole; null when libcurl cannot run. The
// server's name, its addresses and any proxy are libcurl's: its threaded look-up (the name
// internationalised as it needs), every address of both families in turn, and the proxy the
// environment names (http_proxy, all_proxy, no_proxy as libcurl reads them), all within the one
// connect limit. Ended with CleanupHandle.
CURL* NewHandle(const std::string& url, const UpdateLimits& limits, bool* headerWhole) {
    if (!CurlReady()) return nullptr;
    NoteProxySecrets();
    CURL* c = curl_easy_init();
    if (!c) return nullptr;
    auto* notes = new TransferNotes;
    curl_easy_setopt(c, CURLOPT_PRIVATE, notes);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, notes->error);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "AutoUpdateAgent");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectMs));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &GiveUpWhenLeaving);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(limits.abandon));
#if LIBCURL_VERSION_NUM >= 0x075700
    // A look-up still under way when the transfer ends or is given up is left to finish by
    // itself instead of being waited for.
    if (curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L) != CURLE_OK) {
        static std::once_flag said;
        std::call_once(said, [] { LOGW("this libcurl waits for a name's look-up even when the update is given up"); });
    }
#endif
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Always the server's current files, never a cached copy.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    if (headerWhole) {
        *headerWhole = false;
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &WatchHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, headerWhole);
    }
    return c;
}

void CleanupHandle(CURL* c) {
    if (!c) return;
    char* notes = nullptr;
    curl_easy_getinfo(c, CURLINFO_PRIVATE, &notes);
    curl_easy_cleanup(c);
    delete reinterpret_cast<TransferNotes*>(notes);
}

// libcurl converts an internationalised name from the character type of the thread that moves
// the transfer on; the program's texts, the server's name among them, are UTF-8 whatever the
// locale it was started in. While it lives, the calling thread's character type is UTF-8 (the
// other categories stay the program's).
class Utf8CharacterType {
public:
    Utf8CharacterType() {
        static const locale_t utf8 = [] {
            const locale_t base = duplocale(LC_GLOBAL_LOCALE);
            const locale_t made = base ? newlocale(LC_CTYPE_MASK, "C.UTF-8", base) : static_cast<locale_t>(nullptr);
            if (base && !made) freelocale(base);
            return made;
        }();
        if (utf8) m_before = uselocale(utf8);
    }
    ~Utf8CharacterType() {
        if (m_before) uselocale(m_before);
    }
    Utf8CharacterType(const Utf8CharacterType&) = delete;
    Utf8CharacterType& operator=(const Utf8CharacterType&) = delete;

private:
    locale_t m_before = static_cast<locale_t>(nullptr);
};

// Why the transfer failed: the code's general text, with libcurl's own account of it where
// it gave one (which name had no address, which peer refused, how long it waited).
std::string CurlFailure(CURL* c, CURLcode rc) {
    char* notes = nullptr;
    curl_easy_getinfo(c, CURLINFO_PRIVATE, &notes);
    const char* said = notes ? reinterpret_cast<TransferNotes*>(notes)->error : "";
    std::string failure = curl_easy_strerror(rc);
    // An account that fills the buffer was cut: where it quotes a long setting, it may end
    // inside a password.
    const size_t length = strnlen(said, CURL_ERROR_SIZE);
    if (length > 0)
        failure += " (" + tavrin::log4z::MaskLogSecrets(said, length, length >= CURL_ERROR_SIZE - 1) + ")";
    return failure;
}


// Runs the transfer to its end, looking at *abandon at least every 100 ms: once it is set the
// transfer gives up (CURLE_ABORTED_BY_CALLBACK).
CURLcode Perform(CURL* c, const std::atomic<bool>* abandon) {
    CURLM* m = curl_multi_init();
    if (!m) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(m, c);
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
        if (Abandoned(abandon)) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        const Utf8CharacterType utf8;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            result = msg->data.result;
            done = true;
        }
        if (!done && running == 0) done = true;
        if (!done) curl_multi_wait(m, nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(m, c);
    curl_multi_cleanup(m);
    return result;
}

// Why a reply cannot be taken, or empty when it can: the transfer failed or was abandoned,
// its header was cut, or its status is not 2xx.
std::string ReplyFailure(CURL* c, CURLcode rc, bool headerWhole) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return "abandoned: the program is leaving";
    if (rc != CURLE_OK) return CurlFailure(c, rc);
    if (!headerWhole) return "the reply's header is incomplete";
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 407) return "status 407: the proxy wants credentials";
    if (status < 200 || status >= 300) return "status " + std::to_string(status);
    return std::string();
}

// Whether a failed transfer found no way out of the machine, so that nothing left it: no
// address for the server's name or the proxy's, no route to the server or the proxy (a
// machine with loopback only has none), or a proxy setting libcurl refuses (its syntax: no
// proxy name; its scheme: no connection tried, no system error). A refusal and any reply show
// a way out; so does a time-out, as far as can be told (a slow name service or a server that
// drops packets look the same). Of the addresses tried in turn, the last one's error counts.
bool FoundNoWayOut(CURL* c, CURLcode rc) {
    if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) return true;
    if (rc != CURLE_COULDNT_CONNECT) return false;
    long error = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &error);
    return error == 0 || error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN;
}

// Sees a quit request to the application among the events it dispatches.
class QuitWatch : public QObject {
public:
    bool seen = false;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) seen = true;
        return false;
    }
};

}  // namespace

struct UpdateUrl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string url;
    std::string pending;  // bytes come but not yet read
    size_t taken = 0;     // of pending
    bool headerWhole = false;
    bool done = false;
    bool failureNoted = false;  // the read failure is logged once
    CURLcode result = CURLE_OK;
    const std::atomic<bool>* abandon = nullptr;
};

namespace {

size_t KeepPending(char* data, size_t size, size_t n, void* user) {
    static_cast<UpdateUrl*>(user)->pending.append(data, size * n);
    return size * n;
}

// Moves the transfer on, waiting up to 100 ms for the socket; false once it has ended.
bool Drive(UpdateUrl* u) {
    if (Abandoned(u->abandon)) {
        u->done = true;
        u->result = CURLE_ABORTED_BY_CALLBACK;
        return false;
    }
    int running = 0;
    const Utf8CharacterType utf8;
    if (curl_multi_perform(u->multi, &running) != CURLM_OK) {
        u->done = true;
        u->result = CURLE_RECV_ERROR;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(u->multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        u->done = true;
        u->result = m->data.result;
    }
    if (running == 0) u->done = true;
    if (u->done) return false;
    curl_multi_wait(u->multi, nullptr, 0, 100, nullptr);
    return true;
}

}  // namespace

void SetUpdateHooks(UpdateAskUserFunc ask, UpdateQuitFunc quit, void* user, UpdateBeforeStopFunc beforeStop) {
    std::lock_guard<std::mutex> lk(g_hookLock);
    g_ask = ask;
    g_quit = quit;
    g_beforeStop = beforeStop;
    g_hookUser = user;
}

std::string UpdateServerHost() {
    const char* env = getenv("QV_UPDATE_SERVER");
    // A password given in it is the logger's to hide, wherever the address is quoted.
    tavrin::log4z::AddLogSecretsOfAddress(env);
    return env && *env ? std::string(env) : std::string(kUpdateDefaultHost);
}

std::string UpdateFileUrl(const char* fileName) {
    std::string url = "http://" + UpdateServerHost() + "/pelvane/";
    char* esc = curl_easy_escape(nullptr, fileName, 0);
    url += esc ? esc : fileName;
    curl_free(esc);
    return url;
}

bool ReadUpdateText(const std::string& url, std::string* text, const UpdateLimits& given, bool* noWayOut) {
    text->clear();
    if (noWayOut) *noWayOut = false;
    const UpdateLimits limits = Sane(given);
    bool headerWhole = false;
    CURL* c = NewHandle(url, limits, &headerWhole);
    if (!c) return false;
    TextSink sink{text};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteText);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.textMs));
    CURLcode rc = Perform(c, limits.abandon);
    // Text beyond what is kept ends the transfer; what was kept stands.
    if (rc == CURLE_WRITE_ERROR && text->size() >= 4095) rc = CURLE_OK;
    const std::string failure = ReplyFailure(c, rc, headerWhole);
    bool ok = failure.empty();
    if (!ok) {
        // The check ends at the first file it cannot read: this is said once a check, with the
        // result it gives (offline only when its first request found no way out).
        const bool offline = noWayOut && FoundNoWayOut(c, rc);
        LOGI("the update cannot be checked: %s: %s (%d: %s)", url.c_str(), failure.c_str(),
             offline ? UPDATE_OFFLINE : UPDATE_OPEN_FAILED,
             offline ? "offline, no way out of the machine to the update server"
                     : "a way out was found, but the update server's file could not be had");
        text->clear();
        if (noWayOut) *noWayOut = offline;
    }
    CleanupHandle(c);
    return ok;
}

bool DownloadToFile(const std::string& url, const char* localPath, const UpdateLimits& given) {
    const UpdateLimits limits = Sane(given);
    // Written beside the target and renamed over it once whole, so no partial installer
    // ever stands under its name.
    std::string part;
    FILE* f = QvCreateBeside(localPath, &part);
    if (!f) {
        LOGD("download %s: cannot create %s", url.c_str(), part.c_str());
        return false;
    }
    bool headerWhole = false;
    CURL* c = NewHandle(url, limits, &headerWhole);
    if (!c) {
        fclose(f);
        unlink(part.c_str());
        return false;
    }
    FileSink sink{f, 0, limits.installerMaxBytes, false};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteFile);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max));
    // A transfer slower than this for the stall time is given up.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.minBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallSeconds));
    // However fast it goes, the whole download has a limit of its own.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.downloadMs));
    CURLcode rc = Perform(c, limits.abandon);
    // Launch only what arrived whole: a complete header, a 2xx status and the announced
    // length; without a length, at least one byte.
    curl_off_t announced = -1, got = 0;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &got);
    std::string failure = rc == CURLE_FILESIZE_EXCEEDED || sink.tooLarge ? "larger than the installer cap"
                                                                        : ReplyFailure(c, rc, headerWhole);
    if (failure.empty() && announced >= 0 && announced != got)
        failure = std::to_string(got) + " of " + std::to_string(announced) + " bytes";
    else if (failure.empty() && announced < 0 && got == 0)
        failure = "an empty body without a length";
    bool ok = failure.empty();
    if (!ok) LOGW("download %s failed: %s", url.c_str(), failure.c_str());
    CleanupHandle(c);
    if (fclose(f) != 0) ok = false;
    if (ok && rename(part.c_str(), localPath) != 0) ok = false;
    if (!ok) unlink(part.c_str());
    return ok;
}

bool IsInternetConnected(const UpdateLimits& limits) {
    std::string url = "http://" + UpdateServerHost() + "/";
    CURL* c = NewHandle(url, Sane(limits), nullptr);
    if (!c) return false;
    curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
    CURLcode rc = Perform(c, limits.abandon);
    CleanupHandle(c);
    if (rc != CURLE_OK) LOGD("update server %s not reachable: %s", url.c_str(), curl_easy_strerror(rc));
    return rc == CURLE_OK;
}

UpdateUrl* OpenUpdateUrl(const std::string& url, const UpdateLimits& given) {
    if (!CurlReady()) return nullptr;
    const UpdateLimits limits = Sane(given);
    auto* u = new UpdateUrl;
    u->url = url;
    u->abandon = limits.abandon;
    u->multi = curl_multi_init();
    u->easy = NewHandle(url, limits, &u->headerWhole);
    if (!u->multi || !u->easy) {
        CloseUpdateUrl(u);
        return nullptr;
    }
    curl_easy_setopt(u->easy, CURLOPT_WRITEFUNCTION, &KeepPending);
    curl_easy_setopt(u->easy, CURLOPT_WRITEDATA, u);
    // A server that sends nothing for the stall time is given up.
    curl_easy_setopt(u->easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(u->easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallSeconds));
    curl_multi_add_handle(u->multi, u->easy);
    while (!u->headerWhole && Drive(u)) {
    }
    // Once the header is whole, the body's fate is for the reads to tell.
    const std::string failure = ReplyFailure(u->easy, u->headerWhole ? CURLE_OK : u->result, u->headerWhole);
    if (failure.empty()) return u;
    LOGW("open %s failed: %s", url.c_str(), failure.c_str());
    CloseUpdateUrl(u);
    return nullptr;
}

void CloseUpdateUrl(UpdateUrl* u) {
    if (!u) return;
    if (u->multi && u->easy) curl_multi_remove_handle(u->multi, u->easy);
    if (u->easy) CleanupHandle(u->easy);
    if (u->multi) curl_multi_cleanup(u->multi);
    delete u;
}

bool ReadUrlChunk(UpdateUrl* u, char* buf, size_t* got) {
    if (got) *got = 0;
    if (!u || !buf || !got) return false;
    while (u->taken == u->pending.size() && Drive(u)) {
    }
    size_t n = std::min(kUrlChunkBytes, u->pending.size() - u->taken);
    if (n == 0) {
        if (u->result != CURLE_OK && !u->failureNoted) {
            u->failureNoted = true;
            LOGW("read %s failed: %s", u->url.c_str(), curl_easy_strerror(u->result));
        }
        return false;
    }
    memcpy(buf, u->pending.data() + u->taken, n);
    u->taken += n;
    if (u->taken == u->pending.size()) {
        u->pending.clear();
        u->taken = 0;
    }
    *got = n;
    return true;
}

bool PumpMessages() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return true;  // no event loop, nothing pending
    if (app->thread() != QThread::currentThread()) {
        // This thread's own events; a quit goes to the application's thread, not here.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return true;
    }
    QuitWatch watch;
    app->installEventFilter(&watch);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    app->removeEventFilter(&watch);
    return !watch.seen;
}

std::string FormatFileVersion(uint32_t ms, uint32_t ls) {
    char buf[64] = {0};
    if (ls != 0)
        snprintf(buf, sizeof(buf), "%d.%d.%d.%d", (int)(ms >> 16), (int)(ms & 0xFFFF), (int)(ls >> 16),
                 (int)(ls & 0xFFFF));
    else if (ms != 0)
        snprintf(buf, sizeof(buf), "%d.%d", (int)(ms >> 16), (int)(ms & 0xFFFF));
    return buf;
}

std::string GetOwnFileVersion(const char* exePath) {
    struct stat st {};
    if (!exePath || stat(exePath, &st) != 0) return std::string();
    return FormatFileVersion(kOwnVersionMS, kOwnVersionLS);
}

std::string GetModulePath() { return QvSelfExePath(); }

char* CStringToAnsi(const std::string& text) { return AnsiToUtf8Alloc(text.c_str()); }

int CompareVersion(const std::string& first, const std::string& second) {
    long long a[4], b[4];
    if (!SplitVersion(first.c_str(), a)) return -21;
    if (!SplitVersion(second.c_str(), b)) return -22;
    for (int i = 0; i < 4; ++i) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

int SpawnInstaller(const char* path) {
    int error = 0;
    pid_t pid = QvSpawnProcess(path, &error);
    if (pid < 0) LOGE("launch installer %s failed: %s", path, strerror(error));
    return pid;
}

int RunInstallerThread(void*) {
    SpawnInstaller(g_strUpdateInstallerPath.c_str());
    return 0;
}

int CheckForUpdate(const UpdateLimits& limits, const char* downloadDir) {
    return CheckForUpdateAgainst(GetOwnFileVersion(GetModulePath().c_str()), limits, downloadDir);
}

int CheckForUpdateAgainst(const std::string& own, const UpdateLimits& limits, const char* downloadDir) {
    if (!CurlReady()) {
        LOGI("the update cannot be checked: libcurl could not be set up");
        return UPDATE_OFFLINE;
    }

    // Offline when the first request finds no way out of the machine; once one went out, a
    // file that cannot be had is one that cannot be opened.
    std::string version, info;
    bool noWayOut = false;
    if (!ReadUpdateText(UpdateFileUrl(kUpdateVersionFile), &version, limits, &noWayOut))
        return noWayOut ? UPDATE_OFFLINE : UPDATE_OPEN_FAILED;
    if (version.empty()) return UPDATE_EMPTY_FILE;
    if (!ReadUpdateText(UpdateFileUrl(kUpdateInfoFile), &info, limits)) return UPDATE_OPEN_FAILED;
    if (info.empty()) return UPDATE_EMPTY_FILE;

    if (own.empty()) return UPDATE_NO_OWN_VERSION;
    LOGD("CheckForUpdate.updateVersion[%s],fileVersion[%s]", version.c_str(), own.c_str());
    if (CompareVersion(version, own) != 1) {
        LOGD("CheckForUpdate...UpdateNotRequired");
        return UPDATE_NOT_REQUIRED;
    }

    char dir[260] = {0};
    std::string installer = std::string(downloadDir ? downloadDir : QvGetModuleDir(dir)) + kUpdateInstallerFile;
    if (!DownloadToFile(UpdateFileUrl(kUpdateInstallerFile), installer.c_str(), limits)) return UPDATE_DOWNLOAD_FAILED;
    chmod(installer.c_str(), 0755);

    std::string text = "晴岚远帆投屏有新的版本，是否进行升级？\r\n晴岚远帆投屏windows版 v" + version +
                       "\r\n\r\n更新内容如下：\r\n" + info;
    UpdateAskUserFunc ask;
    UpdateQuitFunc quit;
    UpdateBeforeStopFunc beforeStop;
    void* user;
    {
        std::lock_guard<std::mutex> lk(g_hookLock);
        ask = g_ask;
        quit = g_quit;
        beforeStop = g_beforeStop;
        user = g_hookUser;
    }
    if (!ask || !ask("晴岚远帆投屏-发现新版本", text.c_str(), user)) return UPDATE_DECLINED;

    // The program ends half a second after Yes, the installer started at once. The last
    // receiver is told to stop beside it, with the leaving limits, once what the program
    // sent it before has ended (beforeStop, within the program's leaving time): a slow or
    // silent receiver holds the end back by at most that time and the stop's limits, never
    // by a half second more. Before any call there is no receiver and nothing is sent.
    const uint32_t endAt = QvGetTickCount() + kInstallerStartMs;
    std::string lastIp;
    unsigned lastPort = 0;
    GetLastRemote(&lastIp, &lastPort);
    std::thread stopper;
    if (!lastIp.empty())
        stopper = std::thread([lastIp, lastPort, beforeStop, user] {
            if (beforeStop) beforeStop(user);
            UpnpStop(lastIp.c_str(), static_cast<int>(lastPort), kLeavingStopLimits);
        });
    g_strUpdateInstallerPath = installer;
    std::thread launcher(&RunInstallerThread, nullptr);
    const int32_t left = static_cast<int32_t>(endAt - QvGetTickCount());
    if (left > 0) QvSleep(static_cast<uint32_t>(left));
    launcher.join();
    if (stopper.joinable()) stopper.join();
    if (quit) quit(2, user);
    return UPDATE_ACCEPTED;
}

int softwareUpdate(void*, const UpdateLimits& limits, const char* downloadDir) {
    int ret = CheckForUpdate(limits, downloadDir);
    LOGD("softwareUpdate.ret=%d", ret);
    return 0;
}
