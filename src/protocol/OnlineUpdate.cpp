#include "OnlineUpdate.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <curl/curl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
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
// From Yes to the program's end request: the time the installer is given to start.
constexpr uint32_t kInstallerStartMs = 500;
// The program's own version from the build, four 16-bit fields.
constexpr uint32_t kOwnVersionMS = (uint32_t{QV_VERSION_MAJOR} << 16) | uint32_t{QV_VERSION_MINOR};
constexpr uint32_t kOwnVersionLS = (uint32_t{QV_VERSION_PATCH} << 16) | uint32_t{QV_VERSION_TWEAK};

std::mutex g_hookLock;
UpdateAskUserFunc g_ask = nullptr;
UpdateQuitFunc g_quit = nullptr;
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

// libcurl's process-wide set-up, once; false when it failed.
bool CurlReady() {
    static std::once_flag curlInit;
    static CURLcode initResult = CURLE_OK;
    std::call_once(curlInit, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// One variable of the environment as libcurl takes it: set but empty counts as unset.
std::string EnvValue(const std::function<const char*(const char*)>& env, const std::string& name) {
    const char* v = env(name.c_str());
    return v ? v : "";
}

std::string Lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return text;
}

// The bytes of a numeric address (brackets around an IPv6 one allowed); empty for a name.
std::string AddressBytes(std::string text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
    return std::string();
}

// Whether one entry of a no-proxy list names host: a name matches itself and its subdomains
// (a leading or trailing dot aside, any case); an address matches the same address, or with
// "/bits" every address sharing those leading bits (no bits, or 0: the address itself).
bool NoProxyEntryNames(std::string entry, const std::string& host, const std::string& hostBytes) {
    if (!hostBytes.empty()) {
        int bits = 0;
        if (const size_t slash = entry.find('/'); slash != std::string::npos) {
            bits = atoi(entry.c_str() + slash + 1);
            entry.resize(slash);
        }
        const std::string bytes = AddressBytes(entry);
        const int all = static_cast<int>(hostBytes.size()) * 8;
        if (bytes.size() != hostBytes.size() || bits < 0 || bits > all) return false;
        if (bits == 0) bits = all;
        for (int i = 0; i < bits; ++i) {
            const int mask = 0x80 >> (i % 8);
            if ((bytes[static_cast<size_t>(i / 8)] & mask) != (hostBytes[static_cast<size_t>(i / 8)] & mask)) return false;
        }
        return true;
    }
    std::string name = Lower(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    entry = Lower(entry);
    if (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty() || entry.size() > name.size()) return false;
    if (entry.size() == name.size()) return entry == name;
    return name.compare(name.size() - entry.size(), entry.size(), entry) == 0 && name[name.size() - entry.size() - 1] == '.';
}

// Whether a no-proxy list (entries separated by commas, blanks around them) names host.
bool NoProxyNames(const std::string& list, const std::string& host) {
    if (list == "*") return true;
    const std::string hostBytes = AddressBytes(host);
    for (size_t from = 0; from < list.size();) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = list.substr(from, comma - from);
        from = comma + 1;
        const size_t first = entry.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
        if (NoProxyEntryNames(entry, host, hostBytes)) return true;
    }
    return false;
}

// How libcurl is to reach a url: the proxy (empty: none), and the server's addresses as a
// CURLOPT_RESOLVE entry ("host:port:address,[v6 address],..." in the order to try them),
// with what is left of the connect limit for the connection.
struct CurlRoute {
    std::string proxy;
    std::string resolve;
    long connectMs = 0;
};

// The url's route. When this host looks the server's name up (no proxy applies, or the proxy
// wants the address), the program's own resolver does it within the connect limit and the
// abandon flag (a look-up of libcurl's own could not be given up: removing a transfer waits
// for it) and libcurl is handed every address found. No look-up for a host given as an
// address, nor when the proxy takes the name: libcurl then reaches the proxy with the whole
// connect limit. False, logged, when the look-up failed or took the whole limit.
bool RouteForCurl(const std::string& url, const UpdateLimits& limits, CurlRoute* route) {
    const uint32_t startedAt = QvGetTickCount();
    *route = CurlRoute();
    route->connectMs = limits.connectMs;
    std::string scheme, host, port;
    if (CURLU* u = curl_url()) {
        char* sc = nullptr;
        char* h = nullptr;
        char* p = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &sc, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            scheme = sc;
            host = h;
            port = p;
        }
        curl_free(sc);
        curl_free(h);
        curl_free(p);
        curl_url_cleanup(u);
    }
    // What libcurl cannot read it refuses itself.
    if (host.empty()) return true;
    route->proxy = UpdateProxyFor(scheme, host);
    if (!route->proxy.empty()) {
        LOGD("update server %s: through the proxy the environment names", host.c_str());
        if (!UpdateProxyTakesAddress(route->proxy)) return true;
    }
    // An address, in brackets or dotted, needs no look-up.
    struct in_addr v4 {};
    if (host[0] == '[' || inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
    ProtocolTimeouts lookup;
    lookup.connectMs = limits.connectMs;
    lookup.abandon = limits.abandon;
    std::vector<std::string> addresses;
    if (const int rc = ProtocolResolve(host, lookup, &addresses); rc != 0) {
        LOGW("update server %s: no address (%s)", host.c_str(), gai_strerror(rc));
        return false;
    }
    if (!ProtocolConnectLimitLeft(&lookup, startedAt)) {
        LOGW("update server %s: the look-up took the whole connect limit (%d ms)", host.c_str(), limits.connectMs);
        return false;
    }
    route->resolve = host + ":" + port + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
        const bool v6 = addresses[i].find(':') != std::string::npos;
        route->resolve += (i ? "," : "") + (v6 ? "[" + addresses[i] + "]" : addresses[i]);
    }
    route->connectMs = lookup.connectMs;
    return true;
}

// A transfer of url, its header followed into *headerWhole; null when libcurl cannot run or
// the server's name has no address within the connect limit. Ended with CleanupHandle.
CURL* NewHandle(const std::string& url, const UpdateLimits& limits, bool* headerWhole) {
    if (!CurlReady()) return nullptr;
    CurlRoute route;
    if (!RouteForCurl(url, limits, &route)) return nullptr;
    CURL* c = curl_easy_init();
    if (!c) return nullptr;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "AutoUpdateAgent");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, route.connectMs);
    // The proxy as decided above, and no other: libcurl does not read the environment again.
    curl_easy_setopt(c, CURLOPT_PROXY, route.proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (!route.resolve.empty()) {
        // Kept with the transfer until CleanupHandle.
        curl_slist* list = curl_slist_append(nullptr, route.resolve.c_str());
        curl_easy_setopt(c, CURLOPT_RESOLVE, list);
        curl_easy_setopt(c, CURLOPT_PRIVATE, list);
    }
    // Whatever libcurl still looks up itself (a proxy's name) is not waited for when the
    // transfer ends or is given up.
    curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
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
    char* list = nullptr;
    curl_easy_getinfo(c, CURLINFO_PRIVATE, &list);
    curl_easy_cleanup(c);
    curl_slist_free_all(reinterpret_cast<curl_slist*>(list));
}

bool Abandoned(const std::atomic<bool>* abandon) { return abandon && abandon->load(); }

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
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    if (!headerWhole) return "the reply's header is incomplete";
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return "status " + std::to_string(status);
    return std::string();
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

void SetUpdateHooks(UpdateAskUserFunc ask, UpdateQuitFunc quit, void* user) {
    std::lock_guard<std::mutex> lk(g_hookLock);
    g_ask = ask;
    g_quit = quit;
    g_hookUser = user;
}

std::string UpdateServerHost() {
    const char* env = getenv("QV_UPDATE_SERVER");
    return env && *env ? std::string(env) : std::string(kUpdateDefaultHost);
}

std::string UpdateProxyFor(const std::string& scheme, const std::string& host,
                           const std::function<const char*(const char*)>& env) {
    std::string noProxy = EnvValue(env, "no_proxy");
    if (noProxy.empty()) noProxy = EnvValue(env, "NO_PROXY");
    if (NoProxyNames(noProxy, host)) return std::string();
    // HTTP_PROXY is never read: a web server hands a request's Proxy header to the programs it
    // runs under that name.
    const std::string name = Lower(scheme) + "_proxy";
    std::string proxy = EnvValue(env, name);
    if (proxy.empty() && name != "http_proxy") {
        std::string upper = name;
        for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        proxy = EnvValue(env, upper);
    }
    if (proxy.empty()) proxy = EnvValue(env, "all_proxy");
    if (proxy.empty()) proxy = EnvValue(env, "ALL_PROXY");
    return proxy;
}

bool UpdateProxyTakesAddress(const std::string& proxy) {
    const std::string scheme = Lower(proxy.substr(0, proxy.find("://")));
    return proxy.find("://") != std::string::npos && (scheme == "socks4" || scheme == "socks5");
}

std::string UpdateFileUrl(const char* fileName) {
    std::string url = "http://" + UpdateServerHost() + "/pelvane/";
    char* esc = curl_easy_escape(nullptr, fileName, 0);
    url += esc ? esc : fileName;
    curl_free(esc);
    return url;
}

bool ReadUpdateText(const std::string& url, std::string* text, const UpdateLimits& given) {
    text->clear();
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
        LOGD("update file %s: %s", url.c_str(), failure.c_str());
        text->clear();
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
    if (!CurlReady()) return UPDATE_OFFLINE;

    std::string version, info;
    if (!ReadUpdateText(UpdateFileUrl(kUpdateVersionFile), &version, limits)) return UPDATE_OPEN_FAILED;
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
    void* user;
    {
        std::lock_guard<std::mutex> lk(g_hookLock);
        ask = g_ask;
        quit = g_quit;
        user = g_hookUser;
    }
    if (!ask || !ask("晴岚远帆投屏-发现新版本", text.c_str(), user)) return UPDATE_DECLINED;

    // The program ends half a second after Yes, the installer started at once. The last
    // receiver is told to stop beside it, within that half second: a slow or silent receiver
    // holds nothing up. Before any call there is no receiver and nothing is sent.
    const uint32_t endAt = QvGetTickCount() + kInstallerStartMs;
    std::string lastIp;
    unsigned lastPort = 0;
    GetLastRemote(&lastIp, &lastPort);
    std::thread stopper;
    if (!lastIp.empty())
        stopper = std::thread([lastIp, lastPort] {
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
